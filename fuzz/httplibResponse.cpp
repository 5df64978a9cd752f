// Fuzz target: the HTTP client's response reader. The first byte chooses the piece
// size (1 to 64) and whether the request was a HEAD; the rest is the response,
// appended piece by piece with a parse after each, then ended as by a close. Every
// failure must be one of the reader's runtime errors, and nothing may read past
// the bytes it was given.
#include "httplib/httpClientResponse.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = (data[0] & 0x3F) + 1;
    const bool headRequest = data[0] & 0x40;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;

    httpClient_ResponseReader::limits bounds;
    bounds.responseBytes = 64 * 1024;
    bounds.lineBytes = 512;
    bounds.lineCount = 16;
    httpClient_RequestResponseEntry response;
    httpClient_ResponseReader reader;
    reader.start(response, headRequest, bounds);
    try {
        for (size_t at = 0; at < length && reader.current() != httpClient_ResponseReader::complete;) {
            // As a connection receives: never more than the reader has room for.
            const size_t n = reader.room(length - at < piece ? length - at : piece);
            reader.append(bytes + at, n);
            at += n;
            for (httpClient_ResponseReader::part before = reader.current(); reader.read(false) != before;
                 before = reader.current()) {
            }
        }
        while (reader.current() != httpClient_ResponseReader::complete) reader.read(true);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
