/*
 * Builds one frame at a time in a single growing buffer: wanted() works out the next request from
 * the bytes held, makeRoom() enlarges the buffer by it, and taken() gives back the part that
 * stayed empty and tests for a whole frame. receiveFrameStep() drives this cycle around each
 * receive. A partial frame stays in the reader between calls, so a later call resumes where the
 * last one stopped.
 */
#include "sources/peltFrameReader.h"

#include "base/byteOrder.h"
#include "core/handlerSteps.h"

#include <algorithm>

namespace {

size_t lengthField(const uint8_t* frame) { return byteOrder::readBE16(frame + 4); }

} // namespace

// An empty reader asks for 7 bytes; if their length field says 100, the frame is 107 bytes long
// and the next request is for 100. With a whole frame held the answer is 0, so clear() has to come
// before the next receive.
size_t peltFrameReader::wanted() const {
    const size_t have = size();
    const size_t whole = have < peltHeaderSize ? peltFrameOverhead : lengthField(m_frame.data()) + peltFrameOverhead;
    return std::min(whole - have, largestReceive);
}

size_t peltFrameReader::makeRoom() {
    const size_t offset = size();
    m_room = wanted();
    m_frame.resize(offset + m_room);
    return offset;
}

bool peltFrameReader::taken(size_t got, size_t maxPayload, const utf8& logPrefix) {
    // With 107 bytes sized, 100 of them room, and 40 received, 47 remain.
    m_frame.resize(m_frame.size() - m_room + std::min(got, m_room));
    m_room = 0;
    const size_t have = m_frame.size();
    if (have > maxPayload + peltFrameOverhead)
        throwRuntimeError(logPrefix + m_tooLarge + tos(static_cast<unsigned long>(have)) +
                          " bytes, max: " + tos(static_cast<unsigned long>(maxPayload + peltFrameOverhead)) +
                          " bytes]");
    if (have > 0 && m_frame[0] != peltSyncByte) {
        // Only a receive into an empty frame can bring a first byte other than the
        // sync byte, so this looks at a few bytes at most.
        const auto sync = std::find(m_frame.begin(), m_frame.end(), peltSyncByte);
        // With no sync byte found, everything goes and the next request is for 7 bytes again.
        m_frame.erase(m_frame.begin(), sync);
    }
    return m_frame.size() >= peltHeaderSize && m_frame.size() == lengthField(m_frame.data()) + peltFrameOverhead;
}

peltMessageType peltFrameType(const byteVector& frame) { return byteOrder::readBE16(frame.data() + 2); }

size_t peltPayloadLength(const byteVector& frame) { return lengthField(frame.data()); }

const uint8_t* peltPayload(const byteVector& frame) { return frame.data() + peltHeaderSize; }

utf8 peltPayloadText(const byteVector& frame) {
    const uint8_t* payload = peltPayload(frame);
    const uint8_t* end = std::find(payload, payload + peltPayloadLength(frame), 0);
    return utf8(byteString(payload, end));
}

bool receiveFrameStep(peltFrameReader& reader, socketOps::tSOCKET s, time_t& lastActivity, const utf8& logPrefix,
                      int timeLimit, size_t maxPayload, int receives, timeSliceResult& result) {
    for (int i = 0; i < receives; ++i) {
        result.clear();
        const size_t offset = reader.makeRoom();
        int remaining = static_cast<int>(reader.room());
        const int asked = remaining;
        const bool all =
            receiveStep(s, reader.frameData(), offset, remaining, lastActivity, logPrefix, timeLimit, result);
        // Comes before the test of all, so that a short receive still keeps its bytes and gives
        // back the unused room.
        if (reader.taken(static_cast<size_t>(asked - remaining), maxPayload, logPrefix)) return true;
        if (!all) return false;
    }
    // Bytes that make no message keep coming: the socket is still readable, so the
    // wait ends at once, after the thread's other connections.
    result.clear();
    result.read(s);
    return false;
}
