// The Peltonic frame layout and the message classes that more than one folder names:
// the connection detector recognises a first frame by them, the stream store frames
// audio and titles with them, the Peltonic source, relay and listener speak them.
// A frame is 0x5A, 0x00, the 16-bit class, the 16-bit payload length (both
// big-endian), the payload and one 0x00. Constants only.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint16_t peltMessageType;

const uint8_t peltSyncByte = 0x5A;
const size_t peltHeaderSize = 6;        // sync, zero, class, payload length
const size_t peltFrameOverhead = 7;     // the header and the closing zero
const size_t peltMaxPayload = 16377;    // so that no frame is longer than 16384 bytes
const size_t peltPartHeaderSize = 6;    // item id, part count, part index
const size_t peltMaxParts = 0xFFFF;     // the part count is 16 bits

namespace peltClass {
const peltMessageType login21 = 0x1009;    // the first frame of a version 2.1 source
const peltMessageType metadata3901 = 0x3901; // flat song document
const peltMessageType metadata3902 = 0x3902; // document of ID3v2 frame ids
const peltMessageType mpegAudio = 0x7000;
const peltMessageType otherAudio = 0x8003;
const peltMessageType oggAudio = 0x8004;
} // namespace peltClass
