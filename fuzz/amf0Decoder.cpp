// Fuzz target: the AMF decoder as the RTMP listener feeds it the payload of a
// command or data message. The first byte picks the mode (AMF3 when odd, AMF0
// otherwise); the rest is the payload. A failure must be a runtime error; whatever
// decodes is shown as debug text and, when it can be written, written and read
// back to the same values.
#include "listeners/amf.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int mode = (data[0] & 1) ? amfMode::amf3 : amfMode::amf0;
    AMFEncoding values(mode);
    try {
        values.deserialize(data + 1, size - 1, "[fuzz]");
    } catch (const std::runtime_error&) {
        if (values.count() != 0) abort(); // a failed decode leaves the list as it was
        return 0;
    }
    const utf8 text = values.toString();
    std::vector<uint8_t> written;
    try {
        values.serialize(written, "[fuzz]");
    } catch (const std::runtime_error&) {
        return 0; // an undefined value is read, never written
    }
    AMFEncoding again(mode);
    again.deserialize(written.data(), written.size(), "[fuzz]");
    if (again.toString() != text) abort();
    return 0;
}
