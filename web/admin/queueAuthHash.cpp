// Modes "createauthhash" and "updateauthhash" (POST): the form of a management page
// goes to the directory as an authorisation-hash action, with the directory key,
// and for an update the stream's hash; its answer waits under the page's tempid.
// Nothing is answered: the page polls once the connection has closed.
#include "web/admin/authHashParts.h"
#include "web/admin/protocol_admincgi.h"

#include "config/config.h"
#include "core/directoryHooks.h"
#include "streams/streamData.h"

timeSliceResult protocol_admincgi::queueAuthHash(const adminRequest& r) {
    const bool create = r.mode == "createauthhash";
    // A sid below 0 names no stream that could hold a hash.
    if (r.streamID >= 1) {
        utf8Map fields = authHashFormFields(r.request.m_postData);
        fields["vrak"] = "1";
        fields["k"] = gOptions.ypapikey();
        if (!create) {
            bool sourceConnected = false;
            bool listed = false;
            streamInfo info;
            streamData::getStreamInfo(r.streamID, sourceConnected, listed, info);
            fields["authhash"] = info.authHash;
        }
        directoryClients().yp2RunAuthHashAction(r.query("tempid"), r.streamID, create ? createAuthHash : updateAuthHash,
                                                "/" + r.mode, fields);
    }
    return state_Close();
}
