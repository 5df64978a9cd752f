// Fuzz target: a poll of admin.cgi reading the directory's answer to an
// authorisation-hash action. The input's first byte picks the action, its second
// whether the answer arrived, the rest is the answer's body. A pending result reads
// as pending and only as that; a created hash that is confirmed fits the hash rule;
// the rows of a check are the form's rows whatever the values hold.
#include "fuzz/support/check.h"
#include "web/admin/authHashParts.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using fuzzsupport::check;

size_t countOf(const utf8& text, const char* part) {
    size_t n = 0;
    for (size_t at = text.find(utf8(part)); at != utf8::npos; at = text.find(utf8(part), at + 1)) ++n;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    authHashActionResult result;
    result.streamID = 1;
    result.command = createAuthHash + data[0] % 4;
    result.httpCode = data[1] % 3 == 0 ? 0 : data[1] % 3 == 1 ? 200 : 504;
    result.body = std::string(reinterpret_cast<const char*>(data + 2), size - 2);

    const authHashReading r = readAuthHashResult(result);
    check((r.what == authHashReading::pending) == (result.httpCode == 0), "pending read wrongly");
    if (r.what == authHashReading::plain) {
        const utf8 answer = plainAnswer(r.status, r.body);
        check(answer.size() >= r.body.size() && answer.substr(answer.size() - r.body.size()) == r.body,
              "the plain answer does not end with its body");
    }
    if (r.what != authHashReading::confirmed) return 0;
    check(r.status == 200, "a confirmation without status 200");
    if (result.command == createAuthHash) check(validAuthHash(r.hash), "a confirmed hash breaks the hash rule");
    if (result.command == checkAuthHash) {
        check(countOf(r.detailRows, "<tr") == 10, "a value added or took away rows");
        check(countOf(r.detailRows, "<input") == 11, "a value added or took away inputs");
        check(countOf(r.detailRows, "<script") == 0, "a value carried a script element");
    }
    return 0;
}
