#include "sources/peltMessageText.h"

void peltMessageFromText(const utf8& text, size_t maxPayload, peltMessageType type, uint8_t* buffer,
                         size_t bufferSize, size_t& outLength) {
    // The string's storage ends in its terminating zero, which the peer reads as the
    // end of the text.
    const size_t length = text.size() + 1;
    const size_t taken = length - formMessageToBuffer(text.c_str(), length, maxPayload, type, buffer, bufferSize);
    outLength = taken ? taken + peltFrameOverhead : 0;
}
