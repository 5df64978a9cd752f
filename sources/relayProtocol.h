// What relaying another server's stream reads and decides, apart from the sockets:
// the connector's response head (status line and headers, what the answer means,
// the redirect target it accepts), the ICY relay's metadata interval and block
// reader, the Peltonic relay's stream configuration from the answer's headers, and
// the stream source a relay hands the store. The relays' network threads own their
// objects; the functions are pure except relayStreamSource, which reads the
// configuration (its lock, briefly). Failures raise runtime errors led by the
// caller's log prefix.
#pragma once

#include "base/utf8.h"
#include "config/streamConfig.h"
#include "sources/peltStreamConfig.h"
#include "streams/streamDescription.h"

#include <cstddef>
#include <cstdint>

// The answer's head as the connector receives it, one line at a time.
class relayResponseHead {
public:
    // One line, its line end included. The first non-empty line is the status line,
    // every later one a header "name: value" (names lower-cased, both trimmed, a
    // repeated name replaces the value). True for the empty line that ends the head.
    // Raises when the head already holds maxHeaders names, and for a header line
    // without ":" or with an empty name.
    bool addLine(const utf8& line, size_t maxHeaders, const utf8& logPrefix);
    void clear();

    const utf8& statusLine() const { return m_statusLine; }
    const utf8Map& headers() const { return m_headers; }

private:
    utf8 m_statusLine;
    utf8Map m_headers;
};

// What a complete head asks the connector to do.
struct relayAnswer {
    enum kind { icyStream, peltStream, redirect };
    kind what = icyStream;
    bool pelt20 = false; // a Peltonic stream of protocol 2.0 (the server names no 2.1)
    utf8 location;       // of a redirect; empty when the answer named none
};

// Reads the status code between the status line's first two blanks: 200 is a
// stream (Peltonic for the content type "misc/peltonic"), 300 to 399 a redirect.
// Raises for an empty or badly formed status line and for any other code.
relayAnswer readRelayAnswer(const relayResponseHead& head, const utf8& logPrefix);

// The URL a redirect names, as the next request. Raises "Parse error in relay url
// (<location>)" for a text without "://", an empty host, a port outside 1 to 65535,
// or a control byte or blank (0x00 to 0x20, 0x7F) in the host or the path.
parsedUrl redirectTarget(const utf8& location);

// The "icy-metaint" header: 0 (no blocks) when missing, else digits only, 0 to
// 2147483647. Raises "<prefix> Bad icy-metaint header [<value>]" otherwise.
uint32_t readIcyMetaInterval(const utf8Map& headers, const utf8& logPrefix);

// Splits what an ICY server sends into audio and metadata blocks: metaInterval
// audio bytes, one length byte L, 16 * L bytes of block, audio again. Without an
// interval everything is audio.
class icyMetadataReader {
public:
    explicit icyMetadataReader(uint32_t metaInterval) : m_interval(metaInterval) {}

    // Hands each stretch of audio to audio(const uint8_t*, size_t), straight from
    // data, and each complete block of at least one unit to block(const utf8&), its
    // text with the zero bytes that pad it; a block of length 0 is skipped.
    template <typename Audio, typename Block>
    void feed(const uint8_t* data, size_t n, Audio&& audio, Block&& block) {
        while (n > 0) {
            if (m_interval == 0 || m_sinceBlock < m_interval) {
                size_t take = n;
                if (m_interval != 0 && take > m_interval - m_sinceBlock) take = m_interval - m_sinceBlock;
                audio(data, take);
                m_sinceBlock += static_cast<uint32_t>(take);
                data += take;
                n -= take;
                continue;
            }
            if (m_blockRemaining < 0) {
                m_blockRemaining = 16 * static_cast<int>(*data++);
                --n;
                m_block.clear();
            } else {
                size_t take = n < static_cast<size_t>(m_blockRemaining) ? n : static_cast<size_t>(m_blockRemaining);
                m_block.append(data, take);
                m_blockRemaining -= static_cast<int>(take);
                data += take;
                n -= take;
            }
            if (m_blockRemaining == 0) {
                if (!m_block.empty()) block(m_block);
                m_block.clear();
                m_blockRemaining = -1;
                m_sinceBlock = 0;
            }
        }
    }

private:
    const uint32_t m_interval;
    uint32_t m_sinceBlock = 0;
    int m_blockRemaining = -1; // -1 while the length byte is awaited
    utf8 m_block;
};

// The stream a Peltonic server announces in its answer's "peltonic-" headers:
// content type (protocol 2.1 only), largest payload, bit rates, name, genre and URL;
// listed publicly when allowPublicRelay. Raises the texts of a header that does not
// describe a stream.
peltStreamConfig peltRelayConfig(const utf8Map& headers, bool pelt20, bool allowPublicRelay, const utf8& logPrefix);

// Where a relayed stream comes from, for the store: the configured stream's hash
// (empty once the id is no longer configured), the relayed server's host and port,
// the stream's path on this server, its relay URL and its own listener limit.
streamSource relayStreamSource(const streamConfig& config);

// "[RELAY <host>:<port><path> sid=<id>]", the prefix of a relay's log lines.
utf8 relayLogPrefix(const utf8& host, int port, const utf8& path, unsigned streamID);
