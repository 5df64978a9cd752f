// yp1: the client of directory protocol version 1. Each registration is a GET of
// /addsrv, /tchsrv or /remsrv with the stream's figures in the query, answered by
// "icy-" lines; the client keeps, per registration, what the directory answered
// (its id for the stream, the touch interval, a backup server). One instance, made
// by the main body and run on a network thread; its constructor makes it the one
// the static entry points reach. The entry points may be called from any thread
// (the stream store calls them under a stream's lock) and only queue requests;
// lock order: the singleton lock, the record lock, the queue mutex.
#pragma once

#include "base/sync.h"
#include "base/utf8.h"
#include "core/directoryHooks.h"
#include "directory/webClient.h"

#include <map>

class yp1 : public webClient {
public:
    // One registration: the calling stream object's handle and its stream id.
    struct streamKey {
        utf8 handle;
        int streamID = 0;
        bool operator<(const streamKey& o) const {
            return streamID != o.streamID ? streamID < o.streamID : handle < o.handle;
        }
    };
    typedef yp1StreamRecord streamRecord;

    yp1();
    ~yp1() override;
    utf8 name() const override { return "yp1"; }

    // Queue nothing once the process has been asked to stop.
    static void addsrv(const utf8& handle, int streamID, int bitrate, int port, int maxListeners, const utf8& name,
                       const utf8& genre, const utf8& contentType, const utf8& url, const utf8& irc, const utf8& qor,
                       const utf8& zeb, const utf8& relayHost, int relayPort);
    // Queues the touch and answers what the directory said so far.
    static streamRecord tchsrv(const utf8& handle, int streamID, int port, int listeners, int averageListenTime,
                               int longConnected, int newListeners, const utf8& currentTitle);
    static void remsrv(const utf8& handle, int streamID, int port);
    // Whether the registration whose request went out last holds a directory id.
    static bool isListed();
    static int pendingRequests();

protected:
    void gotResponse(const request& r, const response& answer) override;
    void prepareRequest(request& r) override;

private:
    enum command { add, touch, remove };

    static request pvt_request(const char* path, command c, const utf8& handle, int streamID);

    QEV_namespace::mutex m_recordLock; // guards m_records and m_currentKey
    std::map<streamKey, streamRecord> m_records;
    streamKey m_currentKey;
};
