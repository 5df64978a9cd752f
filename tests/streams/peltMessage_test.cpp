/*
 * Checks the framing of binary messages and the XTEA deciphering of hexadecimal login text. A
 * frame is 0x5A, a zero, a two-byte type, a two-byte payload length, the payload and a final zero,
 * with numbers in big-endian order, which makes 7 bytes around the payload. The framing tests go
 * from one frame in a vector, through frames limited by a buffer or a maximum, to items split into
 * numbered parts. The XTEA tests encipher with a routine of their own and expect the code under
 * test to recover the text.
 */
#include "streams/peltMessage.h"

#include "base/byteOrder.h"

#include "tests/support/peltFrame.h"
#include "tests/support/thrownText.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> bytes;

bytes textBytes(const std::string& s) { return bytes(s.begin(), s.end()); }

const auto frame = testsupport::peltFrame;

// 31 is odd, so the values repeat only after 256 bytes. Data copied from a slightly wrong offset
// therefore differs from what is expected, which a constant fill would hide.
bytes sequence(size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 31 + 7);
    return b;
}

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

using testsupport::thrownText;

// The 0xEE already in the vector must survive, since callers build up several frames in one
// vector. An empty payload with a null pointer is allowed and gives the bare 7 bytes.
TEST(PeltFraming, FormMessageAppendsOneFrame) {
    bytes out = {0xEE};
    bytes payload = textBytes("abc");
    formMessage(payload.data(), payload.size(), 0x7000, out);
    bytes expected = {0xEE, 0x5A, 0x00, 0x70, 0x00, 0x00, 0x03, 'a', 'b', 'c', 0x00};
    EXPECT_EQ(out, expected);

    bytes empty;
    formMessage(nullptr, 0, 0x8004, empty);
    EXPECT_EQ(empty, (bytes{0x5A, 0x00, 0x80, 0x04, 0x00, 0x00, 0x00}));
}

TEST(PeltFraming, FormMessageLimitsPayloadTo16377) {
    // One byte more than the limit: 16377 bytes of payload and 7 of framing make exactly 16384.
    bytes payload = sequence(16378);
    bytes out;
    formMessage(payload.data(), 16377, 0x3901, out);
    ASSERT_EQ(out.size(), 16384u);
    EXPECT_EQ(be16(&out[4]), 16377);
    EXPECT_EQ(out.back(), 0x00);

    // The size has to be checked before the first byte is appended, or a refused message would
    // leave half a frame in the caller's vector.
    bytes untouched = {1, 2, 3};
    EXPECT_EQ(thrownText([&] { formMessage(payload.data(), payload.size(), 0x3901, untouched); }),
              "formMessage message payload 16378 is too big");
    EXPECT_EQ(untouched, (bytes{1, 2, 3}));
}

// The return value is the number of payload bytes not yet sent. A buffer of 64 holds 64 - 7 = 57
// of 100 bytes and leaves 43. A buffer of 7 could hold only an empty frame, so with data waiting
// nothing is written and all 5 bytes are left. With no data at all, the empty frame is written.
TEST(PeltFraming, FormMessageToBuffer) {
    bytes data = sequence(100);
    struct Case {
        size_t length, maxPayload, bufferSize, left, payload; // payload ~0: nothing formed
    } cases[] = {
        {5, 100, 0, 5, ~size_t(0)},   {5, 100, 6, 5, ~size_t(0)},  {5, 100, 7, 5, ~size_t(0)},
        {5, 100, 8, 4, 1},            {5, 0, 100, 5, ~size_t(0)},  {5, 3, 100, 2, 3},
        {100, 100, 200, 0, 100},      {0, 10, 100, 0, 0},          {100, 60, 64, 43, 57},
    };
    for (const auto& c : cases) {
        // The extra byte lies beyond the size told to the function and shows whether it wrote too
        // far.
        bytes buffer(c.bufferSize + 1, 0xCC);
        size_t left = formMessageToBuffer(data.data(), c.length, c.maxPayload, 0x7000, buffer.data(), c.bufferSize);
        EXPECT_EQ(left, c.left) << c.length << "/" << c.maxPayload << "/" << c.bufferSize;
        if (c.payload == ~size_t(0)) {
            EXPECT_EQ(buffer, bytes(c.bufferSize + 1, 0xCC));
            continue;
        }
        bytes formed(buffer.begin(), buffer.begin() + c.payload + 7);
        EXPECT_EQ(formed, frame(0x7000, bytes(data.begin(), data.begin() + c.payload)));
        EXPECT_EQ(buffer[c.payload + 7], 0xCC) << "wrote past the frame";
    }
}

// The text is sent with its own terminating zero, so the length is 14, 0x0E, and the frame ends in
// two zeros, the text's and the frame's.
TEST(PeltFraming, TextReplyFrame) {
    std::string text = "ACK:2.1:Allow"; // 13 bytes and its terminating zero
    bytes buffer(16384);
    size_t left = formMessageToBuffer(reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1, 16377, 0x1001,
                                      buffer.data(), buffer.size());
    EXPECT_EQ(left, 0u);
    bytes expected = {0x5A, 0x00, 0x10, 0x01, 0x00, 0x0E};
    expected.insert(expected.end(), text.begin(), text.end());
    expected.push_back(0x00);
    expected.push_back(0x00);
    ASSERT_EQ(expected.size(), 21u);
    EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + 21), expected);
}

// No data still forms an empty frame, but a maximum of 0 with data waiting forms none and reports
// all 25 bytes as left.
TEST(PeltFraming, FormMessageToVectorTakesAtMostTheMaximum) {
    bytes data = sequence(25);
    bytes out;
    EXPECT_EQ(formMessageToVector(data.data(), 0, 10, 0x8003, out), 0u);
    EXPECT_EQ(out, frame(0x8003, {}));

    out.clear();
    EXPECT_EQ(formMessageToVector(data.data(), 25, 0, 0x8003, out), 25u);
    EXPECT_TRUE(out.empty());

    const uint8_t* p = data.data();
    size_t left = data.size();
    // Shows how callers send a long item: the result is what remains, so the pointer moves on by
    // the difference. The 25 bytes go out as 10, 10 and 5. A maximum of 0 would make this loop
    // endless, as nothing would ever be taken.
    while (left) {
        size_t next = formMessageToVector(p, left, 10, 0x8003, out);
        p += left - next;
        left = next;
    }
    bytes expected = frame(0x8003, bytes(data.begin(), data.begin() + 10));
    bytes second = frame(0x8003, bytes(data.begin() + 10, data.begin() + 20));
    bytes third = frame(0x8003, bytes(data.begin() + 20, data.end()));
    expected.insert(expected.end(), second.begin(), second.end());
    expected.insert(expected.end(), third.begin(), third.end());
    EXPECT_EQ(out, expected);
}

// The length field is 16 bits: a larger limit must not announce a wrapped length.
TEST(PeltFraming, NoFrameAnnouncesMoreThanItsLengthFieldHolds) {
    bytes data = sequence(70000);
    bytes out;
    // Frames 65535 bytes and reports the other 4465 as left. Writing all 70000 would put 70000 -
    // 65536 = 4464 in the length field, and a reader would lose its place in the stream.
    EXPECT_EQ(formMessageToVector(data.data(), data.size(), 100000, 0x7000, out), 70000u - 65535u);
    ASSERT_EQ(out.size(), 65535u + 7);
    EXPECT_EQ(be16(&out[4]), 65535);

    bytes buffer(80000);
    EXPECT_EQ(formMessageToBuffer(data.data(), data.size(), 100000, 0x7000, buffer.data(), buffer.size()), 70000u - 65535u);
    EXPECT_EQ(be16(&buffer[4]), 65535);
    EXPECT_EQ(buffer[6 + 65535], 0x00);
}

// Each part starts with 6 bytes, the item's id, the number of parts and the part's index counted
// from 1, at 16 bits each. They count towards the maximum payload, so 16 leaves 10 bytes of data
// per part.
TEST(PeltFraming, MultiPartSplitsIntoNumberedParts) {
    bytes data = sequence(25);
    bytes out = {0xEE};
    formMultiPartMessage(data.data(), data.size(), 0x3902, 16, out, 1);

    bytes expected = {0xEE};
    size_t sizes[] = {10, 10, 5};
    size_t at = 0;
    for (uint8_t index = 1; index <= 3; ++index) {
        bytes payload = {0x00, 0x01, 0x00, 0x03, 0x00, index};
        payload.insert(payload.end(), data.begin() + at, data.begin() + at + sizes[index - 1]);
        at += sizes[index - 1];
        bytes f = frame(0x3902, payload);
        expected.insert(expected.end(), f.begin(), f.end());
    }
    EXPECT_EQ(out, expected);
}

// The limits lie where the 6 header bytes just fit: 16371 + 6 = 16377 is one part, while a single
// byte more needs a second part that carries only that byte.
TEST(PeltFraming, MultiPartCounts) {
    struct Case {
        size_t length, maxPayload, parts, lastPart;
    } cases[] = {
        {20, 16, 2, 10}, {1, 16, 1, 1}, {1, 7, 1, 1}, {3, 7, 3, 1}, {16371, 16377, 1, 16371}, {16372, 16377, 2, 1},
    };
    for (const auto& c : cases) {
        bytes data = sequence(c.length);
        bytes out;
        formMultiPartMessage(data.data(), data.size(), 0x4101, c.maxPayload, out, 7);
        size_t frames = 0, lastPayload = 0;
        // Walks from frame to frame by the announced length plus 7, as a receiver would. A wrong
        // length makes the following checks read the wrong bytes.
        for (size_t at = 0; at < out.size(); ++frames) {
            size_t n = be16(&out[at + 4]);
            ASSERT_LE(n, c.maxPayload);
            EXPECT_EQ(be16(&out[at + 6]), 7);
            EXPECT_EQ(be16(&out[at + 8]), c.parts);
            EXPECT_EQ(be16(&out[at + 10]), frames + 1);
            lastPayload = n - 6;
            at += n + 7;
        }
        EXPECT_EQ(frames, c.parts) << c.length << "/" << c.maxPayload;
        EXPECT_EQ(lastPayload, c.lastPart) << c.length << "/" << c.maxPayload;
    }
    // An empty item gives no parts at all, unlike formMessage, which frames an empty payload.
    bytes out;
    formMultiPartMessage(nullptr, 0, 0x3901, 16, out, 1);
    EXPECT_TRUE(out.empty());
}

// A maximum of 6 leaves no room for data, and it is refused even for an empty item. With 7 each
// part carries one byte, so 65536 bytes would need one part more than the 16-bit count can
// express. In the last row the parts themselves exceed what formMessage accepts. The vector must
// stay as it was in all these cases.
TEST(PeltFraming, MultiPartRefusesWhatItCannotFrame) {
    bytes data = sequence(65536);
    struct Case {
        size_t length, maxPayload;
        std::string error;
    } cases[] = {
        {25, 6, "formMultiPartMessage maximum payload 6 is too small"},
        {25, 0, "formMultiPartMessage maximum payload 0 is too small"},
        {0, 3, "formMultiPartMessage maximum payload 3 is too small"},
        {65536, 7, "formMultiPartMessage item of 65536 bytes needs more than 65535 parts"},
        {30000, 20000, "formMessage message payload 20000 is too big"},
    };
    for (const auto& c : cases) {
        bytes out = {9};
        EXPECT_EQ(thrownText([&] { formMultiPartMessage(data.data(), c.length, 0x3901, c.maxPayload, out, 1); }), c.error);
        EXPECT_EQ(out, bytes{9}) << c.error;
    }
    bytes out;
    // The largest count that fits: 65535 parts of 14 bytes, 7 of framing, 6 of header and 1 of
    // data.
    formMultiPartMessage(data.data(), 65535, 0x3901, 7, out, 1);
    EXPECT_EQ(out.size(), 65535u * 14);
    EXPECT_EQ(be16(&out[8]), 65535);
    out.clear();
    // A maximum above 16377 is not refused in itself. What counts is the size of the part really
    // formed, here 106 bytes.
    formMultiPartMessage(data.data(), 100, 0x3901, 20000, out, 1);
    EXPECT_EQ(out.size(), 100u + 6 + 7);
}

TEST(PeltFraming, BigEndian32) {
    uint8_t b[4];
    byteOrder::writeBE32(b, 0x01A2B3C4);
    EXPECT_EQ(bytes(b, b + 4), (bytes{0x01, 0xA2, 0xB3, 0xC4}));
    EXPECT_EQ(byteOrder::readBE32(b), 0x01A2B3C4u);
    // With the top bit set in every byte, a read that extended the sign of a byte would give a
    // different number.
    const uint8_t high[] = {0xFF, 0xFE, 0xFD, 0xFC};
    EXPECT_EQ(byteOrder::readBE32(high), 0xFFFEFDFCu);
}

// The client side of the login: XTEA encipher, and the hexadecimal text it sends.
void xteaEncipher(uint32_t v[2], const uint32_t key[4], unsigned cycles) {
    const uint32_t delta = 0x9E3779B9;
    uint32_t v0 = v[0], v1 = v[1], sum = 0;
    // The order within a cycle matters: v0 is mixed with the old sum, then delta is added, and v1
    // is mixed with the new sum and the new v0. The additions wrap at 32 bits as the cipher
    // requires, which unsigned arithmetic guarantees.
    for (unsigned i = 0; i < cycles; ++i) {
        v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
        sum += delta;
        v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
    }
    v[0] = v0;
    v[1] = v1;
}

// The key is cut or zero-padded to 16 bytes and the text zero-padded to whole blocks of 8, each
// block giving 16 digits. An empty text gives no digits.
std::string encipherToHex(const std::string& plain, const std::string& key) {
    uint8_t k[16] = {0};
    for (size_t i = 0; i < key.size() && i < 16; ++i) k[i] = uint8_t(key[i]);
    uint32_t keyWords[4] = {byteOrder::readBE32(k), byteOrder::readBE32(k + 4), byteOrder::readBE32(k + 8), byteOrder::readBE32(k + 12)};
    bytes padded(plain.begin(), plain.end());
    while (padded.size() % 8) padded.push_back(0);
    std::string hex;
    for (size_t at = 0; at < padded.size(); at += 8) {
        uint32_t block[2] = {byteOrder::readBE32(&padded[at]), byteOrder::readBE32(&padded[at + 4])};
        xteaEncipher(block, keyWords, 32);
        char text[17];
        // One word is written in small letters and the other in capitals, so the reader has to
        // accept both.
        snprintf(text, sizeof(text), "%08x%08X", block[0], block[1]);
        hex += text;
    }
    return hex;
}

utf8 decipherHex(const std::string& hex, const std::string& key) {
    // Exactly sized copies, so the sanitizer sees any read past either input.
    bytes text(hex.begin(), hex.end()), k(key.begin(), key.end());
    return xteaDecipherHex(text.data(), text.size(), k.data(), k.size());
}

TEST(Xtea, DeciphersThePublishedVector) {
    const uint32_t key[4] = {0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f};
    uint32_t block[2] = {0x497df3d0, 0x72612cb5};
    xteaDecipher(block, key, 32);
    EXPECT_EQ(block[0], 0x41424344u);
    EXPECT_EQ(block[1], 0x45464748u);

    xteaEncipher(block, key, 32); // the test's own encipher agrees with the vector
    EXPECT_EQ(block[0], 0x497df3d0u);
    EXPECT_EQ(block[1], 0x72612cb5u);

    // Zero cycles must leave the block as it is.
    xteaDecipher(block, key, 0);
    EXPECT_EQ(block[0], 0x497df3d0u);
    EXPECT_EQ(block[1], 0x72612cb5u);
}

TEST(Xtea, HexDecipherRoundTrip) {
    const std::string key = "sixteen byte key";
    // The lengths cover an empty text, partly filled blocks, and one or two blocks filled exactly,
    // where no padding zero marks the end.
    for (std::string password : {"", "a", "hackme", "exactly8", "colons:in:the:password", "sixteen chars!!!"}) {
        std::string hex = encipherToHex(password, key);
        EXPECT_EQ(decipherHex(hex, key), utf8(password)) << hex;
    }
    EXPECT_EQ(decipherHex("", key), "");
}

// A short key equals the same key followed by zeros, and whatever follows the 16th byte of a long
// key has no effect.
TEST(Xtea, HexDecipherKeyIsZeroPaddedOrCutTo16Bytes) {
    std::string hex = encipherToHex("secret", "short");
    EXPECT_EQ(decipherHex(hex, "short"), "secret");
    EXPECT_EQ(decipherHex(hex, std::string("short\0\0\0", 8)), "secret");
    std::string longKey = "0123456789abcdefIGNORED";
    EXPECT_EQ(decipherHex(encipherToHex("secret", longKey.substr(0, 16)), longKey), "secret");
    EXPECT_EQ(decipherHex(encipherToHex("secret", ""), ""), "secret");
}

// The digits are padded at the end, so the trailing "1234" is read as 12340000, and spelling out
// the 12 zeros changes nothing. In the last check the words are "ab\0c" and "defg": the c after
// the zero is lost, and the second word comes out whole.
TEST(Xtea, HexDecipherPadsTextAndStopsEachWordAtZero) {
    // 20 digits: padded with "0" to 32, two blocks, at most 16 characters.
    std::string hex = encipherToHex("abcdefgh", "k").substr(0, 16) + "1234";
    utf8 out = decipherHex(hex, "k");
    EXPECT_LE(out.size(), 16u);
    EXPECT_EQ(out.substr(0, 8), "abcdefgh");
    EXPECT_EQ(decipherHex(hex + std::string(12, '0'), "k"), out);

    // A zero byte ends its own word only; the next word still follows.
    EXPECT_EQ(decipherHex(encipherToHex(std::string("ab\0cdefg", 8), "k"), "k"), "abdefg");
}

TEST(Xtea, HexDecipherOfMalformedTextStaysInsideItsInput) {
    const std::string key = "k";
    // A field without hex digits reads as 0, like a field of zeros.
    EXPECT_EQ(decipherHex("zzzzzzzzzzzzzzzz", key), decipherHex("0000000000000000", key));
    // Leading blanks of a field are skipped; digits stop at the field's end.
    EXPECT_EQ(decipherHex("      1f00000000", key), decipherHex("0000001f00000000", key));
    // The value is 0x1f, not 0x1f000000: the blanks end the number and do not count as zero
    // digits.
    EXPECT_EQ(decipherHex("1f      00000000", key), decipherHex("0000001f00000000", key));
    // Odd lengths are padded, never read beyond.
    for (size_t n = 1; n < 40; ++n) decipherHex(std::string(n, 'f'), key);
}

} // namespace
