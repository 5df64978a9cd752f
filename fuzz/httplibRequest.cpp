// Fuzz target: the HTTP server's request reader. The first byte chooses the piece
// size (1 to 64) and whether the peer closes after the last byte; the rest is what
// the peer sends, appended piece by piece with a parse after each, read as one
// request after another as a keep-alive connection reads them. Every failure must
// be one of the reader's runtime errors, and nothing may read past the bytes given.
#include "httplib/httpServerRequestReader.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = (data[0] & 0x3F) + 1;
    const bool closes = data[0] & 0x40;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;

    httpServer_RequestReader::limits bounds;
    bounds.lineBytes = 512;
    bounds.lineCount = 16;
    bounds.bodyBytes = 64 * 1024;
    httpServer_RequestReader reader;
    size_t at = 0;
    try {
        for (;;) {
            httpServer_RequestEntry entry;
            reader.start(entry, bounds);
            for (;;) {
                for (httpServer_RequestReader::part before = reader.current(); reader.read(false) != before;
                     before = reader.current()) {
                }
                if (reader.current() == httpServer_RequestReader::complete || at == length) break;
                const size_t n = length - at < piece ? length - at : piece;
                reader.append(bytes + at, n);
                at += n;
            }
            if (reader.current() == httpServer_RequestReader::complete) continue;
            if (!closes || reader.betweenRequests()) return 0;
            while (reader.current() != httpServer_RequestReader::complete) reader.read(true);
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
