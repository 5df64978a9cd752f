// Fuzz target: the relay connector's view of an upstream's answer. The input is the
// answer's head as the server sends it, cut into lines as the connector reads them;
// a complete head is read for its meaning, and a redirect's location goes through
// the check that makes it the next request. A target that passes the check must be
// one a request can be built from; every other outcome is a refusal.
#include "sources/relayProtocol.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    relayResponseHead head;
    const utf8 prefix("[fuzz:1/]");
    try {
        size_t at = 0;
        bool complete = false;
        while (at < size && !complete) {
            size_t end = at;
            while (end < size && data[end] != '\n') ++end;
            if (end < size) ++end;
            complete = head.addLine(utf8(byteString(data + at, data + end)), 100, prefix);
            at = end;
        }
        if (!complete) return 0;
        if (head.headers().size() > 100) __builtin_trap();
        const relayAnswer answer = readRelayAnswer(head, prefix);
        if (answer.what != relayAnswer::redirect) return 0;
        const parsedUrl next = redirectTarget(answer.location);
        if (next.host().empty() || next.port() < 1 || next.port() > 65535 || next.path().empty()) __builtin_trap();
        for (const utf8* part : {&next.host(), &next.path()})
            for (size_t i = 0; i < part->size(); ++i) {
                const unsigned char c = static_cast<unsigned char>((*part)[i]);
                if (c <= 0x20 || c == 0x7F) __builtin_trap();
            }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
