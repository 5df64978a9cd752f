/*
 * Checks the relay side of the protocol from the answer's first line to the audio. Lines collect
 * in a relayResponseHead, readRelayAnswer turns that head into a kind of stream, a redirect or an
 * exception, and the remaining helpers read the redirect URL, the metadata interval and the
 * Peltonic headers. The last stage, icyMetadataReader, separates audio from metadata blocks and
 * keeps its position between calls, so one reader must see the bytes of a connection in order.
 * Refusals are checked by their exact text.
 */
#include "sources/relayProtocol.h"

#include "tests/support/thrownText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testsupport::thrownText;

// Passed to the parsing calls and expected at the front of their error texts; redirectTarget takes
// no prefix.
const utf8 prefix("[h:1/live]");

// The head of a whole answer, line by line as the connector receives them.
relayResponseHead headOf(const std::string& answer) {
    relayResponseHead head;
    size_t at = 0;
    while (at < answer.size()) {
        const size_t end = answer.find('\n', at);
        // The line keeps its line feed, and a last line without one is passed on as it is.
        const std::string line = answer.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
        at = end == std::string::npos ? answer.size() : end + 1;
        // addLine returns true at the empty line that ends the head, so body bytes such as "after"
        // never reach it.
        if (head.addLine(utf8(line), 100, prefix)) break;
    }
    return head;
}

TEST(RelayResponseHead, storesTheStatusLineAndTrimmedLowerCaseHeaders) {
    const relayResponseHead head =
        headOf("\r\nICY 200 OK\r\nContent-Type : audio/mpeg \r\nicy-br:128\r\nICY-BR: 96\r\nx:\r\n\r\nafter");
    // A leading empty line ends the head at once: the answer then has no status.
    EXPECT_EQ(utf8(), head.statusLine());
    const relayResponseHead real = headOf("ICY 200 OK\r\nContent-Type : audio/mpeg \r\nicy-br:128\r\nICY-BR: 96\r\n"
                                          "x:\r\n\r\nafter");
    EXPECT_EQ(utf8("ICY 200 OK"), real.statusLine());
    // Names are stored in lower case, so ICY-BR replaces the earlier icy-br and 96 wins over 128.
    // Spaces around name and value are dropped, and a header without a value is kept as empty.
    const utf8Map expected = {{"content-type", "audio/mpeg"}, {"icy-br", "96"}, {"x", ""}};
    EXPECT_EQ(expected, real.headers());
}

TEST(RelayResponseHead, refusesBadLinesAndTooManyHeaders) {
    // A header needs a colon and a name that is not blank; "  :x" fails because nothing is left of
    // its name after trimming.
    for (const char* line : {"no colon here\r\n", ": empty name\r\n", "  :x\r\n"}) {
        relayResponseHead head;
        head.addLine("HTTP/1.1 200 OK\r\n", 100, prefix);
        // The error quotes the line without its surrounding whitespace, so the CR and LF must go
        // from the expected text too.
        const std::string text = stripWhitespace(utf8(line)).hideAsString();
        EXPECT_EQ("[h:1/live] connection rejected. Bad HTTP header string [" + text + "]",
                  thrownText([&] { head.addLine(utf8(line), 100, prefix); }));
    }
    relayResponseHead head;
    // The status line does not count towards the limit of 2. Headers a and b fill it, and the
    // check comes before the next line is looked at.
    head.addLine("HTTP/1.1 200 OK\r\n", 2, prefix);
    head.addLine("a:1\r\n", 2, prefix);
    head.addLine("b:1\r\n", 2, prefix);
    // Even the empty line that would end the head.
    EXPECT_EQ("[h:1/live] Max HTTP header lines exceeded", thrownText([&] { head.addLine("\r\n", 2, prefix); }));
}

// A status from 300 to 399 is taken as a redirect, as 302 and the odd 399 show, even when no
// location is given. With status 200 the content type decides: exactly misc/peltonic in lower case
// means a Peltonic stream, and anything else here, a missing type included, means ICY.
TEST(RelayAnswer, whatEachStatusAndContentTypeMean) {
    const struct {
        const char* answer;
        relayAnswer::kind what;
        // Expected true just for Peltonic streams whose server header is Peltonic/2.0 or the
        // lower-case peltonic/2.1. ICY answers and redirects leave it false.
        bool pelt20;
        const char* location;
    } cases[] = {
        {"ICY 200 OK\r\ncontent-type:audio/mpeg\r\n\r\n", relayAnswer::icyStream, false, ""},
        {"HTTP/1.1 200 OK\r\n\r\n", relayAnswer::icyStream, false, ""},
        {"HTTP/1.1 200 OK\r\ncontent-type:misc/peltonic\r\nserver:Peltonic/2.1 Marlowind 2.0\r\n\r\n",
         relayAnswer::peltStream, false, ""},
        {"HTTP/1.1 200 OK\r\ncontent-type:misc/peltonic\r\nserver:Peltonic/2.0\r\n\r\n", relayAnswer::peltStream, true,
         ""},
        {"HTTP/1.1 200 OK\r\ncontent-type:misc/peltonic\r\nserver:peltonic/2.1\r\n\r\n", relayAnswer::peltStream, true,
         ""},
        {"HTTP/1.1 200 OK\r\ncontent-type:Misc/Peltonic\r\n\r\n", relayAnswer::icyStream, false, ""},
        {"HTTP/1.1 302 Found\r\nLocation: http://b:2/x\r\n\r\n", relayAnswer::redirect, false, "http://b:2/x"},
        {"HTTP/1.1 399 Odd\r\n\r\n", relayAnswer::redirect, false, ""},
    };
    for (const auto& c : cases) {
        const relayAnswer a = readRelayAnswer(headOf(c.answer), prefix);
        EXPECT_EQ(c.what, a.what) << c.answer;
        EXPECT_EQ(c.pelt20, a.pelt20) << c.answer;
        EXPECT_EQ(utf8(c.location), a.location) << c.answer;
    }
}

// The status line needs three parts, so "HTTP/1.0 200" without a reason is badly formed. A code
// that is no number or is too big for one is reported as unsupported, like 204, while 403 and 404
// count as errors of the source.
TEST(RelayAnswer, refusals) {
    const struct {
        const char* answer;
        const char* error;
    } cases[] = {
        {"\r\n", "[h:1/live] Empty greeting response"},
        {"HTTP/1.0 200\r\n\r\n", "[h:1/live] Badly formed response line [HTTP/1.0 200]"},
        {"HTTP/1.0\r\n\r\n", "[h:1/live] Badly formed response line [HTTP/1.0]"},
        {"HTTP/1.1 204 No Content\r\n\r\n", "[h:1/live] Unsupported HTTP response code [HTTP/1.1 204 No Content]"},
        {"HTTP/1.1 x OK\r\n\r\n", "[h:1/live] Unsupported HTTP response code [HTTP/1.1 x OK]"},
        {"HTTP/1.1 99999999999 OK\r\n\r\n", "[h:1/live] Unsupported HTTP response code [HTTP/1.1 99999999999 OK]"},
        {"HTTP/1.1 404 Not Found\r\n\r\n", "[h:1/live] Source responded with error [HTTP/1.1 404 Not Found]"},
        {"HTTP/1.1 403 Service Forbidden\r\n\r\n",
         "[h:1/live] Source responded with error [HTTP/1.1 403 Service Forbidden]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error, thrownText([&] { readRelayAnswer(headOf(c.answer), prefix); })) << c.answer;
}

TEST(RedirectTarget, acceptsAPlainUrlAndRefusesWhatCannotBeARequest) {
    const parsedUrl url = redirectTarget("http://127.0.0.1:8010/x?y=1");
    EXPECT_EQ(utf8("127.0.0.1"), url.host());
    EXPECT_EQ(8010, url.port());
    // The query stays part of the path, so it is sent along with the next request.
    EXPECT_EQ(utf8("/x?y=1"), url.path());
    // Without a port the HTTP default of 80 applies.
    EXPECT_EQ(80, redirectTarget("http://host").port());

    // Refused are a missing scheme or host, ports outside 1 to 65535, and spaces or control
    // characters, DEL included. A space or CR within the URL would split the request line it is
    // put into.
    for (const char* bad :
         {"", "127.0.0.1:8010/x", "http://:8010/x", "http:///x", "http://h:70000/x", "http://h:0/x", "http://h:-1/x",
          "http://h:8010/a b", "http://h:8010/a\rb", "http://h\x7f:1/", "http://h:1/\x01", "http://h\tx/"}) {
        EXPECT_EQ("Parse error in relay url (" + std::string(bad) + ")", thrownText([&] { redirectTarget(bad); }))
            << bad;
    }
}

// A missing header means no metadata and gives 0, but a header that is present and empty is
// refused. The largest value is 2147483647, and one more is an error rather than being cut. Signs
// and spaces are refused too, since the value must consist of digits alone.
TEST(IcyMetaInterval, digitsOnlyWithinRange) {
    EXPECT_EQ(0u, readIcyMetaInterval(utf8Map(), prefix));
    EXPECT_EQ(16u, readIcyMetaInterval({{"icy-metaint", "16"}}, prefix));
    EXPECT_EQ(0u, readIcyMetaInterval({{"icy-metaint", "0"}}, prefix));
    EXPECT_EQ(2147483647u, readIcyMetaInterval({{"icy-metaint", "2147483647"}}, prefix));
    for (const char* bad : {"-5", "16x", "", "+16", "2147483648", "99999999999999999999", " 16"})
        EXPECT_EQ("[h:1/live] Bad icy-metaint header [" + std::string(bad) + "]", thrownText([&] {
                      readIcyMetaInterval({{"icy-metaint", bad}}, prefix);
                  }))
            << bad;
}

// What the reader made of a stream: the audio joined, and the blocks.
struct split {
    std::string audio;
    // Blocks without their length byte but with their zero padding.
    std::vector<std::string> blocks;
};

// One reader sees all the pieces, so its place within audio, length byte or block must survive
// from one feed to the next. The piece size must not be 0, or the loop would not advance.
split feedInPieces(uint32_t interval, const std::string& bytes, size_t piece) {
    icyMetadataReader reader(interval);
    split out;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        const std::string p = bytes.substr(at, piece);
        // The reader may call back several times in one feed, and audio between two blocks may
        // come in parts. Both callbacks copy, because p is gone after this round.
        reader.feed(
            reinterpret_cast<const uint8_t*>(p.data()), p.size(),
            [&](const uint8_t* a, size_t n) { out.audio.append(reinterpret_cast<const char*>(a), n); },
            [&](const utf8& block) { out.blocks.push_back(std::string(block.begin(), block.end())); });
    }
    return out;
}

// Builds a metadata block as ICY sends it: a byte counting units of 16, then the text padded with
// zeros. A title of 41 characters gives (41 + 15) / 16 = 3 units, so 48 bytes follow. The count
// must fit one byte, which limits the text to 255 * 16 = 4080 characters.
std::string block(const std::string& text) {
    const size_t units = (text.size() + 15) / 16;
    std::string b(1, static_cast<char>(units));
    b += text;
    b.resize(1 + 16 * units, '\0');
    return b;
}

TEST(IcyMetadataReader, splitsAudioFromBlocksWhateverTheReceiveSizes) {
    const std::string title = "StreamTitle='Artist - Song';StreamUrl='';";
    // With an interval of 16, a length byte stands after each 16 audio bytes. The single zero is
    // an empty block: it takes up its byte but yields no callback, so two blocks are expected and
    // not three.
    const std::string stream = "0123456789abcdef" + block(title) + "ghijklmnopqrstuv" + std::string(1, '\0') +
                               "wxyzABCDEFGHIJKL" + block("nothing here") + "MNOP";
    // Size 16 ends the first piece just before a length byte, 17 just after it, and 1000 delivers
    // the whole stream in one feed.
    for (size_t piece : {1u, 2u, 7u, 16u, 17u, 1000u}) {
        const split s = feedInPieces(16, stream, piece);
        EXPECT_EQ("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOP", s.audio) << piece;
        ASSERT_EQ(2u, s.blocks.size()) << piece;
        EXPECT_EQ(title + std::string(48 - title.size(), '\0'), s.blocks[0]);
        EXPECT_EQ("nothing here" + std::string(4, '\0'), s.blocks[1]);
    }
}

TEST(IcyMetadataReader, withoutAnIntervalEverythingIsAudio) {
    // The first 17 bytes would be a valid block of one unit, so a reader that looked for metadata
    // despite the interval 0 would lose them from the audio.
    const std::string bytes = std::string("\x01StreamTitle='x';", 17) + std::string(100, '\0');
    const split s = feedInPieces(0, bytes, 33);
    EXPECT_EQ(bytes, s.audio);
    EXPECT_TRUE(s.blocks.empty());
}

TEST(IcyMetadataReader, aLengthByteOf200AnnouncesThe3200BytesThatFollow) {
    const std::string body(3200, 'm');
    // 0xC8 is 200, and 200 * 16 = 3200. The byte is above 127, so read as a signed char it would
    // be negative. Pieces of 500 spread the body over seven feeds.
    const split s = feedInPieces(4, "abcd" + std::string(1, '\xC8') + body + "efgh", 500);
    EXPECT_EQ("abcdefgh", s.audio);
    ASSERT_EQ(1u, s.blocks.size());
    EXPECT_EQ(body, s.blocks[0]);
}

// A valid set of Peltonic headers with changes applied on top. The value "(none)" removes a
// header, which differs from an empty value: that one leaves the header present.
utf8Map peltHeaders(std::initializer_list<std::pair<const utf8, utf8>> more) {
    utf8Map h = {{"content-type", "misc/peltonic"},
                 {"peltonic-class-type", "7000"},
                 {"peltonic-max-msg", "16377"},
                 {"peltonic-bitrate", "128000"},
                 {"peltonic-title", "Name"},
                 {"peltonic-genre", "Genre"},
                 {"peltonic-url", "http://example.org/"},
                 {"icy-pub", "1"}};
    for (const auto& m : more) {
        if (m.second == "(none)")
            h.erase(m.first);
        else
            h[m.first] = m.second;
    }
    return h;
}

TEST(PeltRelayConfig, describesTheAnnouncedStream) {
    // Class type 7000 gives audio/mpeg although the content type is misc/peltonic, and the one bit
    // rate fills both the average and the maximum.
    const peltStreamConfig c = peltRelayConfig(peltHeaders({}), false, false, prefix);
    EXPECT_EQ(utf8("type=Marlowind 2\nmimeType=audio/mpeg\nmaxPayloadSize=16377\navgBitrate=128000\n"
                   "maxBitrate=128000\ndesiredBufferSize=0\nminimumBufferSize=0\nicyName=Name\nicyGenre=Genre\n"
                   "icyURL=http://example.org/\nicyPub=0"),
              c.toLogString());
    // The headers carry icy-pub 1 in both calls; it is the third argument that turns the expected
    // icyPub from 0 to 1.
    EXPECT_EQ(1, peltRelayConfig(peltHeaders({}), false, true, prefix).icyPub);

    // A known class type wins over the content type; an unknown or missing one falls back to it. A
    // bit rate other than 0 is used for both rates and hides the average header, so 128 with an
    // average of 96 gives 128 and 128. With 0 the separate headers count, giving 96 and 1.
    const struct {
        std::initializer_list<std::pair<const utf8, utf8>> headers;
        bool pelt20;
        const char* mimeType;
        int avg, max;
    } cases[] = {
        {{{"peltonic-class-type", "8003"}, {"content-type", "audio/ogg"}}, false, "audio/aacp", 128000, 128000},
        {{{"peltonic-class-type", "8001"}}, false, "audio/aacp", 128000, 128000},
        {{{"peltonic-class-type", "8004"}}, false, "audio/ogg", 128000, 128000},
        {{{"peltonic-class-type", "9000"}, {"content-type", "audio/x-other"}}, false, "audio/x-other", 128000, 128000},
        {{{"peltonic-class-type", "(none)"}, {"content-type", "audio/x-other"}},
         false,
         "audio/x-other",
         128000,
         128000},
        {{{"peltonic-class-type", "(none)"}}, true, "", 128000, 128000}, // 2.0 streams name no type
        {{{"peltonic-bitrate", "128"}, {"peltonic-avg-bitrate", "96"}}, false, "audio/mpeg", 128, 128},
        {{{"peltonic-bitrate", "0"}, {"peltonic-avg-bitrate", "96"}, {"peltonic-max-bitrate", "1"}},
         false,
         "audio/mpeg",
         96,
         1},
        // A server that does not know its bit rate: unknown here too.
        {{{"peltonic-bitrate", "0"}}, false, "audio/mpeg", 0, 0},
        {{{"peltonic-bitrate", "(none)"}}, false, "audio/mpeg", 0, 0},
    };
    for (const auto& tc : cases) {
        const peltStreamConfig p = peltRelayConfig(peltHeaders(tc.headers), tc.pelt20, false, prefix);
        EXPECT_EQ(utf8(tc.mimeType), p.mimeType);
        EXPECT_EQ(tc.pelt20 ? 1 : 2, p.type);
        EXPECT_EQ(tc.avg, p.avgBitrate);
        EXPECT_EQ(tc.max, p.maxBitrate);
    }
    // The smallest payload size accepted; 0 is refused in the next test.
    EXPECT_EQ(1u, peltRelayConfig(peltHeaders({{"peltonic-max-msg", "1"}}), false, false, prefix).maxPayloadSize);
}

// The payload size must lie between 1 and 16377, and text that is no number reads as 0. The rates
// may both be 0, but one known beside one unknown is refused. The average is checked first, so
// when both are -1 the error names the average.
TEST(PeltRelayConfig, refusesHeadersThatDescribeNoStream) {
    const struct {
        std::initializer_list<std::pair<const utf8, utf8>> headers;
        const char* error;
    } cases[] = {
        {{{"peltonic-class-type", "9000"}}, " No mime-type specified."},
        {{{"peltonic-class-type", "(none)"}}, " No mime-type specified."},
        {{{"peltonic-class-type", "(none)"}, {"content-type", "(none)"}}, " No mime-type specified."},
        {{{"peltonic-max-msg", "(none)"}}, " Missing Peltonic-Max-Msg header"},
        {{{"peltonic-max-msg", ""}}, " Missing Peltonic-Max-Msg header"},
        {{{"peltonic-max-msg", "0"}}, " Bad Peltonic-Max-Msg value 0"},
        {{{"peltonic-max-msg", "16378"}}, " Bad Peltonic-Max-Msg value 16378"},
        {{{"peltonic-max-msg", "x"}}, " Bad Peltonic-Max-Msg value 0"},
        {{{"peltonic-max-msg", "99999999999"}}, " Bad Peltonic-Max-Msg value 99999999999"},
        {{{"peltonic-bitrate", "0"}, {"peltonic-avg-bitrate", "96"}}, " Bad max bitrate specified (0)"},
        {{{"peltonic-bitrate", "0"}, {"peltonic-max-bitrate", "96"}}, " Bad avg bitrate specified (0)"},
        {{{"peltonic-bitrate", "-5"}}, " Bad avg bitrate specified (0)"},
        {{{"peltonic-bitrate", "(none)"}, {"peltonic-avg-bitrate", "-1"}, {"peltonic-max-bitrate", "-1"}},
         " Bad avg bitrate specified (-1)"},
        {{{"peltonic-bitrate", "(none)"}, {"peltonic-avg-bitrate", "99999999999"}},
         " Bad avg bitrate specified (99999999999)"},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(std::string("[h:1/live]") + tc.error,
                  thrownText([&] { peltRelayConfig(peltHeaders(tc.headers), false, false, prefix); }))
            << tc.error;
}

} // namespace
