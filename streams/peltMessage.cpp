#include "streams/peltMessage.h"

#include "base/byteOrder.h"

#include <algorithm>
#include <cstring>

namespace {

// The length field is 16 bits: a longer payload would be announced wrongly.
const size_t maxLengthField = 0xFFFF;

// dst has room for length + 7 bytes; length fits the 16-bit field.
void writeFrame(uint8_t* dst, peltMessageType type, const uint8_t* payload, size_t length) {
    dst[0] = peltSyncByte;
    dst[1] = 0x00;
    byteOrder::writeBE16(dst + 2, type);
    byteOrder::writeBE16(dst + 4, static_cast<uint16_t>(length));
    if (length) memcpy(dst + 6, payload, length);
    dst[6 + length] = 0x00;
}

void appendFrame(const uint8_t* payload, size_t length, peltMessageType type, std::vector<uint8_t>& out) {
    size_t at = out.size();
    out.resize(at + length + peltFrameOverhead);
    writeFrame(out.data() + at, type, payload, length);
}

bool isHexDigit(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

uint32_t hexDigitValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10u;
    return c - 'A' + 10u;
}

// One word of the login text: the 8 characters of its field, leading white space
// skipped, then hex digits up to the first other character. A field without digits
// reads as 0; nothing outside the field is looked at.
uint32_t hexWord(const uint8_t* field) {
    size_t i = 0;
    while (i < 8 && (field[i] == ' ' || (field[i] >= '\t' && field[i] <= '\r'))) ++i;
    uint32_t value = 0;
    for (; i < 8 && isHexDigit(field[i]); ++i) value = (value << 4) | hexDigitValue(field[i]);
    return value;
}

} // namespace

void formMessage(const uint8_t* payload, size_t length, peltMessageType type, std::vector<uint8_t>& out) {
    if (length > peltMaxPayload) throwRuntimeError("formMessage message payload " + tos(static_cast<unsigned long>(length)) + " is too big");
    appendFrame(payload, length, type, out);
}

size_t formMessageToVector(const uint8_t* data, size_t length, size_t maxPayload, peltMessageType type,
                           std::vector<uint8_t>& out) {
    if (maxPayload == 0) return length;
    size_t taken = std::min({length, maxPayload, maxLengthField});
    appendFrame(data, taken, type, out);
    return length - taken;
}

size_t formMessageToBuffer(const uint8_t* data, size_t length, size_t maxPayload, peltMessageType type,
                           uint8_t* buffer, size_t bufferSize) {
    if (bufferSize < peltFrameOverhead) return length;
    size_t limit = std::min({maxPayload, bufferSize - peltFrameOverhead, maxLengthField});
    if (limit == 0) return length;
    size_t taken = std::min(length, limit);
    writeFrame(buffer, type, data, taken);
    return length - taken;
}

void formMultiPartMessage(const uint8_t* data, size_t length, peltMessageType type, size_t maxPayload,
                          std::vector<uint8_t>& out, uint16_t itemId) {
    // A peer-announced payload size reaches here: guard the division and the
    // 16-bit part count instead of trusting it.
    if (maxPayload <= peltPartHeaderSize)
        throwRuntimeError("formMultiPartMessage maximum payload " + tos(static_cast<unsigned long>(maxPayload)) + " is too small");
    if (length == 0) return;
    size_t partSize = maxPayload - peltPartHeaderSize;
    size_t parts = length / partSize + (length % partSize ? 1 : 0);
    if (parts > peltMaxParts)
        throwRuntimeError("formMultiPartMessage item of " + tos(static_cast<unsigned long>(length)) + " bytes needs more than " +
                          tos(static_cast<unsigned long>(peltMaxParts)) + " parts");

    // Every part but the last is full, so only the first can be too big for
    // formMessage, and it raises before anything is appended.
    std::vector<uint8_t> payload;
    payload.reserve(std::min(length, partSize) + peltPartHeaderSize);
    for (size_t index = 1; length > 0; ++index) {
        size_t k = std::min(length, partSize);
        payload.resize(peltPartHeaderSize);
        byteOrder::writeBE16(payload.data(), itemId);
        byteOrder::writeBE16(payload.data() + 2, static_cast<uint16_t>(parts));
        byteOrder::writeBE16(payload.data() + 4, static_cast<uint16_t>(index));
        payload.insert(payload.end(), data, data + k);
        formMessage(payload.data(), payload.size(), type, out);
        data += k;
        length -= k;
    }
}

void xteaDecipher(uint32_t block[2], const uint32_t key[4], unsigned cycles) {
    const uint32_t delta = 0x9E3779B9;
    uint32_t v0 = block[0], v1 = block[1];
    uint32_t sum = delta * cycles;
    for (unsigned i = 0; i < cycles; ++i) {
        v1 -= (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
        sum -= delta;
        v0 -= (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
    }
    block[0] = v0;
    block[1] = v1;
}

utf8 xteaDecipherHex(const uint8_t* text, size_t length, const uint8_t* key, size_t keyLength) {
    uint8_t keyBytes[16] = {0};
    if (keyLength) memcpy(keyBytes, key, std::min(keyLength, sizeof(keyBytes)));
    uint32_t keyWords[4];
    for (int i = 0; i < 4; ++i) keyWords[i] = byteOrder::readBE32(keyBytes + 4 * i);

    std::vector<uint8_t> digits(text, text + length);
    while (digits.size() % 16) digits.push_back('0');

    utf8 out;
    for (size_t group = 0; group < digits.size(); group += 16) {
        uint32_t block[2] = {hexWord(digits.data() + group), hexWord(digits.data() + group + 8)};
        xteaDecipher(block, keyWords, 32);
        for (uint32_t word : block) {
            char bytes[5] = {0};
            byteOrder::writeBE32(reinterpret_cast<uint8_t*>(bytes), word);
            out += bytes; // up to the word's first zero byte
        }
    }
    return out;
}
