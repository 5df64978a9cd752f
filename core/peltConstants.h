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
// A source's login and stream configuration.
const peltMessageType login = 0x1001;
const peltMessageType bitrate = 0x1002;           // average ":" maximum
const peltMessageType bufferSize = 0x1003;        // desired ":" minimum
const peltMessageType standby = 0x1004;           // configuration complete
const peltMessageType terminate = 0x1005;
const peltMessageType flushMetadata = 0x1006;
const peltMessageType listenerAuth = 0x1007;
const peltMessageType maxPayload = 0x1008;        // two sizes, the larger counts
const peltMessageType login21 = 0x1009;           // the first frame of a version 2.1 source: the cipher request
const peltMessageType mimeType = 0x1040;
const peltMessageType specialFileHeader = 0x1050; // kind ":" size of an intro or backup upload
const peltMessageType specialFileData = 0x1051;
const peltMessageType streamName = 0x1100;
const peltMessageType streamGenre = 0x1101;
const peltMessageType streamUrl = 0x1102;
const peltMessageType streamPublic = 0x1103;
// Cacheable metadata items travel in numbered parts (0x4000 and up: pictures);
// pass-through metadata goes into the Peltonic rings as it is; audio from 0x7000 on.
const peltMessageType firstCacheable = 0x3000;
const peltMessageType firstAlbumArt = 0x4000;
const peltMessageType firstPassThrough = 0x5000;
const peltMessageType firstAudio = 0x7000;
const peltMessageType metadata3901 = 0x3901; // flat song document
const peltMessageType metadata3902 = 0x3902; // document of ID3v2 frame ids
const peltMessageType mpegAudio = 0x7000;
const peltMessageType aacAudio = 0x8001;
const peltMessageType otherAudio = 0x8003;
const peltMessageType oggAudio = 0x8004;
} // namespace peltClass
