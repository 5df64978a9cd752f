// Forming Peltonic frames (0x5A, 0x00, 16-bit type, 16-bit payload length, payload,
// 0x00; numbers big-endian), multi-part items, and the XTEA decipher that hides the
// version 2.1 login password. Free functions without state; any thread may call them.
// Parsing frames is left to the protocol handlers that receive them.
#pragma once

#include "base/utf8.h"
#include "core/peltConstants.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Appends one frame holding the whole payload. A payload above peltMaxPayload raises
// "formMessage message payload <n> is too big" and appends nothing.
void formMessage(const uint8_t* payload, size_t length, peltMessageType type, std::vector<uint8_t>& out);

// Appends one frame of the first min(length, maxPayload) bytes and returns the bytes
// not consumed; with maxPayload 0 nothing is formed. Never raises; a caller looping
// on it stops when the result no longer falls.
size_t formMessageToVector(const uint8_t* data, size_t length, size_t maxPayload, peltMessageType type,
                           std::vector<uint8_t>& out);

// Forms one frame at the start of a fixed buffer (payload at most bufferSize - 7) and
// returns the bytes not consumed; a buffer of 6 bytes or less gets nothing.
size_t formMessageToBuffer(const uint8_t* data, size_t length, size_t maxPayload, peltMessageType type,
                           uint8_t* buffer, size_t bufferSize);

// Appends the item as numbered parts, each frame's payload led by item id, part count
// and part index (from 1) and at most maxPayload long. Raises a runtime error and
// appends nothing when maxPayload is below 7, when the item would need more than
// 65535 parts, or when a part is too big for formMessage.
void formMultiPartMessage(const uint8_t* data, size_t length, peltMessageType type, size_t maxPayload,
                          std::vector<uint8_t>& out, uint16_t itemId);

// XTEA block decipher in place.
void xteaDecipher(uint32_t block[2], const uint32_t key[4], unsigned cycles);

// Deciphers hexadecimal text (padded with "0" to whole 16-digit blocks) with the key
// (zero-padded or cut to 16 bytes, four big-endian words) at 32 cycles; each
// deciphered word adds its big-endian bytes up to its first zero byte.
utf8 xteaDecipherHex(const uint8_t* text, size_t length, const uint8_t* key, size_t keyLength);
