// Fuzz target: the form body of admin.cgi's createauthhash and updateauthhash, as
// a page or a client posts it. The input is the body. A line end after it changes
// nothing, and the fields written out again as a form come back as they were.
#include "base/url.h"
#include "fuzz/support/check.h"
#include "web/admin/authHashParts.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using fuzzsupport::check;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const utf8Map fields = authHashFormFields(text);
    if (text.empty() || text.back() != '\n') {
        check(authHashFormFields(text + "\r\n") == fields, "a CR LF after the form changed it");
        // A CR at the end and the LF make a CR LF, which goes as a whole.
        if (text.empty() || text.back() != '\r')
            check(authHashFormFields(text + "\n") == fields, "a LF after the form changed it");
    }
    std::string again;
    for (const auto& field : fields) {
        if (!again.empty()) again += "&";
        again += urlEncode(field.first) + "=" + urlEncode(field.second);
    }
    check(authHashFormFields(again) == fields, "the fields written as a form do not come back");
    return 0;
}
