// The short text replies of the Peltonic source and relay: one frame whose payload
// is a text and its closing zero byte, formed into the connection's own outbound
// buffer. Stateless; each connection calls it from its own network thread.
#pragma once

#include "base/utf8.h"
#include "streams/peltMessage.h"

#include <cstddef>
#include <cstdint>

// outLength is the length of the frame really formed: the payload taken (at most
// maxPayload, and what fits in bufferSize less the 7 framing bytes) plus 7, or 0
// when nothing was formed, in which case there is nothing to send.
void peltMessageFromText(const utf8& text, size_t maxPayload, peltMessageType type, uint8_t* buffer,
                         size_t bufferSize, size_t& outLength);
