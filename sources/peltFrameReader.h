// Assembles the Peltonic frames a peer sends, one at a time, from what its
// connection receives: it names how many bytes to ask for so that no byte of the
// next frame is read early, skips bytes that cannot start a frame, and refuses a
// frame longer than the connection allows. Also reads the fields of a whole frame.
// Owned by one connection and used by its network thread only.
#pragma once

#include "base/socketOps.h"
#include "base/utf8.h"
#include "core/peltConstants.h"
#include "core/runnable.h"
#include "streams/sharedBytes.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

class peltFrameReader {
public:
    // The most one receive asks for.
    static constexpr size_t largestReceive = 32768;

    // tooLarge leads the sizes in the error of a frame that is too long: a source and
    // a relay word it apart.
    explicit peltFrameReader(const char* tooLarge = " Pelt packet is too large [got: ") : m_tooLarge(tooLarge) {}

    // How many bytes to receive next (at least 1 while no whole frame is held): the
    // header first, then the rest of the frame its length field announces.
    size_t wanted() const;
    // Grows the frame by wanted() bytes for one receive into frameData() from the
    // returned offset on; taken() then says how many of them arrived.
    size_t makeRoom();
    size_t room() const { return m_room; }
    // got of the room's bytes arrived. Raises "<prefix><tooLarge><n> bytes, max:
    // <maxPayload + 7> bytes]" once the frame holds more than maxPayload + 7 bytes. Bytes before a sync byte are dropped, so a peer that
    // sent something else first is read again from its next frame. True when one
    // whole frame is held.
    bool taken(size_t got, size_t maxPayload, const utf8& logPrefix);
    // Holds a whole frame received by someone else (the connection detector's first).
    void assign(const uint8_t* frame, size_t length) {
        m_frame.assign(frame, frame + length);
        m_room = 0;
    }
    // Forgets the frame, for the next one; the storage stays.
    void clear() {
        m_frame.clear();
        m_room = 0;
    }

    uint8_t* frameData() { return m_frame.data(); }
    size_t size() const { return m_frame.size() - m_room; }
    // The whole frame, once taken() said so.
    const byteVector& frame() const { return m_frame; }

private:
    const char* m_tooLarge;
    byteVector m_frame;
    size_t m_room = 0; // bytes at the end made room for and not yet taken
};

// Receives on towards one whole frame into reader, at most receives receives with the
// time-out timeLimit (receiveStep): true once the reader holds one, the result then
// asking to run again; otherwise the result waits on the socket (and ends its wait
// at once when bytes that make no frame keep coming). Raises what receiveStep and
// the reader raise.
bool receiveFrameStep(peltFrameReader& reader, socketOps::tSOCKET s, time_t& lastActivity, const utf8& logPrefix,
                      int timeLimit, size_t maxPayload, int receives, timeSliceResult& result);

// Fields of a whole frame (7 bytes at least, as long as its length field says).
peltMessageType peltFrameType(const byteVector& frame);
size_t peltPayloadLength(const byteVector& frame);
const uint8_t* peltPayload(const byteVector& frame);
// The payload read as a zero-terminated text: up to its first zero byte, at the
// latest to its end.
utf8 peltPayloadText(const byteVector& frame);
