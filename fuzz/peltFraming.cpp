// Fuzz target: Peltonic framing. Byte 0 chooses what is fed, byte 1 a payload limit;
// the rest is the data:
//   0: the data framed as audio (formMessageToVector, formMessageToBuffer): read
//      back, the frames hold the data in order, none above the limit;
//   1: the data as a multi-part item: read back, the parts are numbered 1..n of n,
//      none above the limit, and joined they are the item;
//   2: the data as the frames a Peltonic source or relay sends, cut at their own
//      length fields, written into a stream as audio and as pass-through metadata;
//   3: the data as a version 2.1 login's password text and cipher key.
#include "sources/streamDescriptions.h"
#include "streams/peltMessage.h"
#include "streams/streamData.h"

#include "base/byteOrder.h"
#include "fuzz/support/check.h"

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

using fuzzsupport::check;

struct frame {
    peltMessageType type;
    const uint8_t* payload;
    size_t length;
};

// The frames of a buffer that must hold whole frames only.
std::vector<frame> readFrames(const std::vector<uint8_t>& bytes) {
    std::vector<frame> frames;
    size_t at = 0;
    while (at < bytes.size()) {
        check(bytes.size() - at >= peltFrameOverhead, "a cut frame");
        const uint8_t* f = bytes.data() + at;
        check(f[0] == peltSyncByte && f[1] == 0, "no sync");
        const size_t length = byteOrder::readBE16(f + 4);
        check(bytes.size() - at >= length + peltFrameOverhead && f[6 + length] == 0, "a wrong length");
        frames.push_back({static_cast<peltMessageType>(byteOrder::readBE16(f + 2)), f + 6, length});
        at += length + peltFrameOverhead;
    }
    return frames;
}

void framedAudio(const uint8_t* data, size_t length, size_t limit) {
    std::vector<uint8_t> out;
    size_t left = length;
    while (left > 0) {
        const size_t rest = formMessageToVector(data + (length - left), left, limit, peltClass::mpegAudio, out);
        if (rest == left) break;
        left = rest;
    }
    std::vector<uint8_t> joined;
    for (const frame& f : readFrames(out)) {
        check(f.length <= limit && f.type == peltClass::mpegAudio, "an audio frame above the limit");
        joined.insert(joined.end(), f.payload, f.payload + f.length);
    }
    check(limit == 0 || joined == std::vector<uint8_t>(data, data + length), "the audio read back differs");

    std::vector<uint8_t> buffer(limit + 7);
    const size_t rest = formMessageToBuffer(data, length, limit, peltClass::oggAudio, buffer.data(), buffer.size());
    check(rest <= length, "more consumed than given");
    if (rest < length) {
        buffer.resize(length - rest + peltFrameOverhead);
        const std::vector<frame> one = readFrames(buffer);
        check(one.size() == 1 && std::equal(data, data + (length - rest), one[0].payload), "the buffer frame");
    }
}

void multiPart(const uint8_t* data, size_t length, size_t limit) {
    std::vector<uint8_t> out;
    try {
        formMultiPartMessage(data, length, peltClass::metadata3902, limit, out, 1);
    } catch (const std::runtime_error&) {
        check(out.empty(), "a refused item left frames");
        return;
    }
    const std::vector<frame> parts = readFrames(out);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < parts.size(); ++i) {
        const frame& p = parts[i];
        check(p.length >= peltPartHeaderSize && p.length <= limit, "a part above the limit");
        check(byteOrder::readBE16(p.payload) == 1, "item id");
        check(byteOrder::readBE16(p.payload + 2) == parts.size(), "part count");
        check(byteOrder::readBE16(p.payload + 4) == i + 1, "part index");
        joined.insert(joined.end(), p.payload + peltPartHeaderSize, p.payload + p.length);
    }
    check(joined == std::vector<uint8_t>(data, data + length), "the item read back differs");
}

streamData* fuzzStream() {
    static streamData* stream = [] {
        streamDescription d;
        d.name = "fuzz";
        d.contentType = "audio/mpeg";
        d.setKbps(128);
        d.maxPayloadSize = 1024;
        d.peltType = 2;
        streamSource source;
        source.host = "127.0.0.1";
        return streamData::createStream(1, d, source);
    }();
    return stream;
}

void sourceFrames(const uint8_t* data, size_t length) {
    streamData* stream = fuzzStream();
    size_t at = 0;
    while (at < length) {
        size_t size = length - at;
        if (size >= peltHeaderSize) size = std::min(size, byteOrder::readBE16(data + at + 4) + peltFrameOverhead);
        const byteVector f(data + at, data + at + size);
        if (size >= 4 && (data[at + 2] & 0xF0) == 0x50)
            stream->writePassThruMetadata(f);
        else
            stream->writePeltPacket(f);
        at += size;
    }
}

void login(const uint8_t* data, size_t length, size_t keyLength) {
    keyLength = std::min(keyLength % 24, length);
    const utf8 password = xteaDecipherHex(data + keyLength, length - keyLength, data, keyLength);
    const size_t blocks = (length - keyLength + 15) / 16;
    check(password.size() <= blocks * 8, "a password longer than its blocks");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t limit = data[1] * 8u;
    const uint8_t* rest = data + 2;
    const size_t length = size - 2;
    switch (data[0] & 3) {
    case 0: framedAudio(rest, length, limit); break;
    case 1: multiPart(rest, length, limit); break;
    case 2: sourceFrames(rest, length); break;
    case 3: login(rest, length, data[1]); break;
    }
    return 0;
}
