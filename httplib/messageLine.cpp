/*
 * Finds the CR LF that ends a line and cuts a start line in three up to that index. from must not
 * exceed the buffer's size, or the length subtraction wraps.
 */
#include "httplib/messageLine.h"

size_t httplib_lineEnd(const std::string& buffer, size_t from, size_t lineBytes, bool ended, const char* tooLong) {
    const size_t end = buffer.find("\r\n", from);
    if (end == std::string::npos) {
        // One byte more may be the CR of a line that is not too long.
        if (buffer.size() - from > lineBytes + 1) throwRuntimeError(tooLong);
        if (ended) throwRuntimeError("Premature end of stream");
        return end;
    }
    if (end - from > lineBytes) throwRuntimeError(tooLong);
    return end;
}

bool httplib_splitStartLine(const std::string& buffer, size_t& from, size_t end, std::string& first,
                            std::string& second, std::string& third) {
    // For "GET /a HTTP/1.1" at 0, the spaces are at 3 and 6, end is 15 and from becomes 17. The
    // search can run into later lines, hence the checks against end.
    const size_t space = buffer.find(' ', from);
    if (space == std::string::npos || space > end) return false;
    const size_t next = buffer.find(' ', space + 1);
    if (next == std::string::npos || next > end) return false;
    first = buffer.substr(from, space - from);
    second = buffer.substr(space + 1, next - space - 1);
    third = buffer.substr(next + 1, end - next - 1);
    from = end + 2;
    return true;
}
