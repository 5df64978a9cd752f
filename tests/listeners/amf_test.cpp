// The AMF codec against AMF0 bytes written out by hand: every decode failure with
// its text, what a failure leaves, name order, the ECMA count, the getters, the
// encoder's refusals and the debug text.
#include "listeners/amf.h"

#include "tests/support/rtmpPeer.h"
#include "tests/support/thrownText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testsupport::thrownText;
namespace amf0 = testsupport::amf0;

std::string bytesOf(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::string encode(const AMFEncoding& list) {
    std::vector<uint8_t> out;
    list.serialize(out, "ctx");
    return bytesOf(out);
}

// Reads values in the given mode until the bytes are used up; ctx is the context put in front of a
// failure's text.
AMFEncoding decode(const std::string& bytes, int mode = amfMode::amf0) {
    AMFEncoding list(mode);
    list.deserialize(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), "ctx");
    return list;
}

// count objects, one inside the other, around a null.
std::string nested(int count) {
    // Built from the inside out: each round wraps the last result in an object with the one
    // property o, so nested(0) is a bare null and nested(65) is 65 objects deep.
    std::string inner = amf0::null();
    for (int i = 0; i < count; ++i) inner = amf0::object({{"o", inner}});
    return inner;
}

// Markers are shown as signed bytes, so ff reads -1 and 80 reads -128. Unsupported means a marker
// the decoder knows but does not read, up to 17 in AMF0 and 12 in AMF3; the next ones, 18 and 13,
// are unknown. An empty name may stand only in front of the end marker 09, so 00 00 08 is refused
// as a property without a name.
TEST(amfDecoder, everyFailureSaysWhatWasWrong) {
    // The length is passed to std::string because a zero byte would end a plain literal. A name's
    // length takes two bytes, high byte first, so 00 01 announces one byte.
    const std::string h = std::string("\x00\x01", 2); // a one-byte name's length
    const struct row {
        int mode;
        std::string bytes;
        const char* text;
    } rows[] = {
        {amfMode::amf0, "", " AMF bitstream is empty"},
        {amfMode::amf0, std::string("\x00\x3f\xf0", 3), " Insufficient data for AMF0 number marker."},
        {amfMode::amf0, "\x01", " Insufficient data for AMF0 boolean marker."},
        {amfMode::amf0, std::string("\x02\x00", 2), " Insufficient data for AMF0 string marker."},
        {amfMode::amf0, std::string("\x02\x00\x05", 3) + "abc", " Insufficient data for AMF0 string marker."},
        {amfMode::amf0, std::string("\x03\x00", 2), " Insufficient data for AMF0 object marker."},
        {amfMode::amf0, "\x03" + h + "a", " Insufficient data for AMF0 object marker."},
        {amfMode::amf0, std::string("\x03\x00\x05", 3) + "ab", " Insufficient data for AMF0 object property key."},
        {amfMode::amf0, std::string("\x03\x00\x00\x08", 4), " AMF0 object has null string keyed property"},
        // The value of a property that is missing fails as a value.
        {amfMode::amf0, std::string("\x03\x00\x02", 3) + "ab", " AMF bitstream is empty"},
        {amfMode::amf0, "\x03" + h + "a\x05", " Insufficient data for AMF0 object marker."},
        {amfMode::amf0, std::string("\x08\x00\x00\x00\x01\x00\x00", 7), " Insufficient data for AMF0 ECMA array type."},
        {amfMode::amf0, std::string("\x08\x00\x00\x00\x00", 5) + h + "a\x05",
         " Insufficient data for ECMA array type."},
        {amfMode::amf0, std::string("\x08\x00\x00\x00\x00", 5) + h + "a",
         " Insufficient data for AMF0 ECMA array type."},
        {amfMode::amf0, std::string("\x08\x00\x00\x00\x00\x00\x05", 7) + "ab",
         " Insufficient data for AMF0 ECMA array type property key."},
        {amfMode::amf0, std::string("\x08\x00\x00\x00\x01\x00\x00\x08", 8),
         " AMF0 ECMA array type has null string keyed property"},
        {amfMode::amf0, "\x04", " Unsupported AMF0 marker 4"},
        {amfMode::amf0, "\x07", " Unsupported AMF0 marker 7"},
        {amfMode::amf0, "\x11", " Unsupported AMF0 marker 17"},
        {amfMode::amf0, "\x12", " Unknown AMF0 marker 18"},
        {amfMode::amf0, "\xff", " Unknown AMF0 marker -1"},
        {amfMode::amf0, "\x80", " Unknown AMF0 marker -128"},
        {amfMode::amf0, nested(65), " AMF0 nesting too deep"},
        {amfMode::amf3, "", " AMF bitstream is empty"},
        {amfMode::amf3, std::string("\x05\x00", 2), " Insufficient data for AMF3 double marker."},
        {amfMode::amf3, "\x04", " Unsupported AMF3 marker 4"},
        {amfMode::amf3, "\x0c", " Unsupported AMF3 marker 12"},
        {amfMode::amf3, "\x0d", " Unknown AMF3 marker 13"},
        {amfMode::amf3, "\xff", " Unknown AMF3 marker -1"},
    };
    for (const row& r : rows) {
        AMFVal v;
        const uint8_t* cursor = reinterpret_cast<const uint8_t*>(r.bytes.data());
        size_t remaining = r.bytes.size();
        // The context is joined to the text with nothing between, so the space that opens each
        // row's text comes from the decoder.
        EXPECT_EQ(std::string("ctx") + r.text, thrownText([&] { v.deserialize(cursor, remaining, r.mode, "ctx"); }))
            << testing::PrintToString(r.bytes);
    }
}

// The two good values ahead of the broken string must not show up. The list takes over new values
// only once the whole input has been decoded, so a caller that catches the failure still has the
// old ones, neither replaced nor added to.
TEST(amfDecoder, aFailedDecodeLeavesWhatItDecodesIntoAsItWas) {
    AMFEncoding list = decode(amf0::string("kept") + amf0::number(7));
    // Two good values, then a string that announces 5 bytes and has 3.
    const std::string bad = amf0::number(1) + amf0::null() + std::string("\x02\x00\x05", 3) + "abc";
    EXPECT_EQ("ctx Insufficient data for AMF0 string marker.",
              thrownText([&] { list.deserialize(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), "ctx"); }));
    ASSERT_EQ(2u, list.count());
    EXPECT_EQ(utf8("kept"), list.getValue(0).getString());
    EXPECT_EQ(7, list.getValue(1).getNumber());

    // An object keeps its properties when a later one fails; the value keeps the
    // marker it read.
    AMFVal v;
    std::string good = amf0::object({{"a", amf0::number(1)}});
    const uint8_t* cursor = reinterpret_cast<const uint8_t*>(good.data());
    size_t remaining = good.size();
    v.deserialize(cursor, remaining, amfMode::amf0, "");
    // The 8 bytes are the object marker, two of name length, b, the number marker and three of the
    // number's eight. The property fails in its value, after its name was read, and must not be
    // added.
    const std::string broken = amf0::object({{"b", amf0::number(2)}}).substr(0, 8);
    cursor = reinterpret_cast<const uint8_t*>(broken.data());
    remaining = broken.size();
    EXPECT_NE("<nothing thrown>", thrownText([&] { v.deserialize(cursor, remaining, amfMode::amf0, ""); }));
    EXPECT_EQ(amf0Type::object, v.amf0Type());
    ASSERT_NE(nullptr, v.getObject().getProperty("a"));
    EXPECT_EQ(nullptr, v.getObject().getProperty("b"));
}

TEST(amfDecoder, readsEachTypeAndConsumesExactlyItsBytes) {
    const std::string one = std::string("\x00\x3f\xf0\x00\x00\x00\x00\x00\x00", 9);
    // Seven values lie back to back with no separator, so one byte too many or too few taken for
    // any of them would spoil the next. The ECMA array announces 7 entries and holds one; a
    // decoder going by the count would read on into the nested objects.
    AMFEncoding list = decode(one + amf0::boolean(true) + amf0::string("x") + amf0::null() + "\x06" +
                              amf0::ecmaArray({{"k", amf0::string("v")}}, 7) + nested(64));
    ASSERT_EQ(7u, list.count());
    EXPECT_EQ(1, list.getValue(0).getNumber());
    EXPECT_TRUE(list.getValue(1).getBoolean());
    EXPECT_EQ(utf8("x"), list.getValue(2).getString());
    EXPECT_EQ(amf0Type::null, list.getValue(3).amf0Type());
    EXPECT_EQ(amf0Type::undefined, list.getValue(4).amf0Type());
    EXPECT_EQ(amf0Type::ecmaArray, list.getValue(5).amf0Type()); // its count of 7 is not read
    EXPECT_EQ(amf0Type::object, list.getValue(6).amf0Type());    // 64 deep is allowed

    // No bytes make an empty list here, whereas a single AMFVal fails on them with "AMF bitstream
    // is empty": a value must be there, a list may have none.
    EXPECT_EQ(0u, decode("").count());
    EXPECT_EQ(2.5,
              decode(std::string("\x05\x40\x04\x00\x00\x00\x00\x00\x00", 9), amfMode::amf3).getValue(0).getNumber());

    // A name that comes twice keeps the later value.
    AMFEncoding twice = decode(amf0::object({{"a", amf0::number(1)}, {"a", amf0::number(2)}}));
    EXPECT_EQ(2, twice.getValue(0).getObject().getProperty("a")->getNumber());
    EXPECT_EQ(1u, twice.getValue(0).getObject().size());
}

TEST(amfEncoder, writesNamesInByteOrderAndTheEcmaCountAsZero) {
    const std::string one = std::string("\x00\x3f\xf0\x00\x00\x00\x00\x00\x00", 9);
    AMFEncoding number(amfMode::amf0);
    number.addValue(AMFVal(1.0));
    EXPECT_EQ(one, encode(number));

    // Arriving as "b", "ab", "a" and the byte 0xE9, they are written in ascending
    // byte order, a prefix first.
    const std::string high = "\xe9";
    AMFEncoding list = decode(
        amf0::object(
            {{"b", amf0::number(2)}, {"ab", amf0::null()}, {high, amf0::string("h")}, {"a", amf0::boolean(true)}}) +
        amf0::ecmaArray({{"y", amf0::number(1)}, {"x", amf0::string("s")}}, 2));
    // The order is that of unsigned bytes, so e9 goes last; compared as signed it would come
    // before a. The array came in with a count of 2 and goes out with 0.
    EXPECT_EQ(
        amf0::object(
            {{"a", amf0::boolean(true)}, {"ab", amf0::null()}, {"b", amf0::number(2)}, {high, amf0::string("h")}}) +
            amf0::ecmaArray({{"x", amf0::string("s")}, {"y", amf0::number(1)}}, 0),
        encode(list));
}

// The properties are added in another order than they are sent, since the encoder writes them by
// name: clientid is added last and comes first in the bytes of status. The values made with new
// belong to the container they are added to, so nothing is deleted here.
TEST(amfEncoder, theConnectResultIsTheBytesPlayersExpect) {
    AMFObject server;
    server.addProperty("mode", new AMFVal(1.0));
    server.addProperty("fmsVer", new AMFVal(utf8("FMS/3,5,3,824a")));
    server.addProperty("capabilities", new AMFVal(127.0));
    AMFEcmaArray data;
    data.addProperty("version", new AMFVal(utf8("FMS/3,5,3,824a")));
    AMFObject status;
    status.addProperty("objectEncoding", new AMFVal(3.0));
    status.addProperty("level", new AMFVal(utf8("status")));
    status.addProperty("description", new AMFVal(utf8("Connection succeeded.")));
    status.addProperty("data", new AMFVal(data));
    status.addProperty("code", new AMFVal(utf8("NetConnection.Connect.Success")));
    status.addProperty("clientid", new AMFVal(795525197.0));
    AMFEncoding result(amfMode::amf0);
    result.addValue(AMFVal(utf8("_result")));
    result.addValue(AMFVal(1.0));
    result.addValue(AMFVal(server));
    result.addValue(AMFVal(status));

    const std::string expected = testsupport::rtmpConnectResult(3);
    // The string _result takes 10 bytes, the number 9, the server object 67 and the status object
    // 179, together 265. This checks the expected bytes themselves before the encoder is measured
    // against them.
    EXPECT_EQ(265u, expected.size());
    EXPECT_EQ(expected, encode(result));
}

TEST(amfEncoder, refusesWhatItCannotWriteAndWritesNothingThen) {
    AMFEncoding undefinedValue = decode(amf0::number(5) + "\x06");
    // The byte already in the vector shows what a refusal leaves behind. The number 5 comes first
    // and could be written, yet the size must still be 1 afterwards: nothing of a list goes out
    // unless all of it can.
    std::vector<uint8_t> out(1, 0x42);
    EXPECT_EQ("ctxserialize unsupported type 6", thrownText([&] { undefinedValue.serialize(out, "ctx"); }));
    EXPECT_EQ(1u, out.size());

    AMFEncoding amf3(amfMode::amf3);
    amf3.addValue(AMFVal(1.0)); // an AMF0 number: its AMF3 code is 0
    EXPECT_EQ("ctxserialize unsupported type 0", thrownText([&] { amf3.serialize(out, "ctx"); }));
    AMFEncoding double3 = decode(std::string("\x05\x40\x04\x00\x00\x00\x00\x00\x00", 9), amfMode::amf3);
    EXPECT_EQ(std::string("\x05\x40\x04\x00\x00\x00\x00\x00\x00", 9), encode(double3));
}

TEST(amfProperties, aNameIsAddedOnceAndTheContainerOwnsItsValues) {
    AMFObject o;
    o.addProperty("a", new AMFVal(1.0));
    AMFVal* second = new AMFVal(2.0);
    // addProperty takes over the pointer only when it succeeds. On a throw the object stays as it
    // was, so a is still 1 below, and the caller has to free the value.
    EXPECT_EQ("addProperty property a already exists", thrownText([&] { o.addProperty("a", second); }));
    delete second; // refused: still the caller's
    EXPECT_EQ("addProperty value is null.", thrownText([&] { o.addProperty("b", nullptr); }));
    EXPECT_EQ(1, o.getProperty("a")->getNumber());
    EXPECT_EQ(nullptr, o.getProperty("b"));

    // Copies are deep: the copy lives on when the original is cleared.
    AMFVal holder(o);
    AMFVal copy(holder);
    o.clear();
    // Both sources, o and holder, are emptied by now, so the 1 read next can only come from the
    // copy's own property.
    holder = AMFVal();
    EXPECT_EQ(1, copy.getObject().getProperty("a")->getNumber());
}

// Each message ends in the code of the type that is really there: 0 number, 2 string, 5 null, 6
// undefined. The getters shown here convert nothing, so null is refused as a boolean and not taken
// for false.
TEST(amfGetters, giveTheirTypeAndNameTheTypeCodeOtherwise) {
    const AMFEncoding list =
        decode(amf0::number(3) + amf0::string("s") + amf0::boolean(false) + amf0::null() + "\x06" + amf0::object({}));
    EXPECT_EQ("AMFVal type error. Wanted string but type is 0", thrownText([&] { list.getValue(0).getString(); }));
    EXPECT_EQ("AMFVal type error. Wanted number but type is 2", thrownText([&] { list.getValue(1).getNumber(); }));
    EXPECT_FALSE(list.getValue(2).getBoolean());
    EXPECT_EQ("AMFVal type error. Wanted boolean but type is 5", thrownText([&] { list.getValue(3).getBoolean(); }));
    EXPECT_EQ("AMFVal type error. Wanted string but type is 6", thrownText([&] { list.getValue(4).getString(); }));
    EXPECT_EQ("AMFVal type error. Wanted object but type is 0", thrownText([&] { list.getValue(0).getObject(); }));
    EXPECT_EQ(0u, list.getValue(5).getObject().size());
    // The integer is AMF3's alone: its code is the AMF3 one.
    EXPECT_EQ("AMFVal type error. Wanted integer but type is 0", thrownText([&] { list.getValue(0).getInteger(); }));
    // The list holds six values at indices 0 to 5, so 6 is the first index out of range.
    EXPECT_EQ("AMFEncoding::getValue(6) out of range", thrownText([&] { list.getValue(6); }));
    EXPECT_EQ("AMFEncoding::getValue(0) out of range", thrownText([&] { decode("").getValue(0); }));
    // Callers tell these apart from decode failures.
    EXPECT_EQ("AMFEncoding::getValue(0) out of range", thrownText<amfAccessError>([&] { decode("").getValue(0); }));
}

TEST(amfDebugText, showsEachValueOnALineAndObjectsIndented) {
    EXPECT_EQ(utf8("INVOKE(\n\t_result\n\t1\n)"), decode(amf0::string("_result") + amf0::number(1)).toString());
    EXPECT_EQ(utf8("INVOKE(\n)"), decode("").toString());

    const AMFEncoding list =
        decode(amf0::string("onStatus") + amf0::null() + amf0::boolean(true) + amf0::number(795525197) +
               amf0::object({{"level", amf0::string("status")}, {"data", amf0::ecmaArray({{"v", amf0::number(1)}})}}));
    // A null gives an empty line without even a tab, and a number is shown with six significant
    // digits, hence 7.95525e+08 for 795525197. In the object data stands before level although it
    // arrived later, since properties come in name order. A value follows its name with the tabs
    // of its own depth, two for data and three for v.
    EXPECT_EQ(utf8("INVOKE(\n\tonStatus\n\n\ttrue\n\t7.95525e+08\n"
                   "\t{\n\t\tdata: \t\t{\n\t\t\tv: \t\t\t1\n\t\t}\n\t\tlevel: \t\tstatus\n\t}\n)"),
              list.toString());
    // A peer's control bytes never reach a log line.
    EXPECT_EQ(utf8("INVOKE(\n\ta?b\n\t{\n\t\tk??: \t\tv\n\t}\n)"),
              decode(amf0::string("a\nb") + amf0::object({{"k\r\n", amf0::string("v")}})).toString());
    // An undefined value and an AMF3 value shown in AMF0 have no text.
    EXPECT_EQ(utf8(""), decode("\x06").getValue(0).toString(amfMode::amf0, "\t"));
    // The list was decoded in amf3 mode and toString is given no mode, yet the double is shown:
    // the text of a list follows the mode the list was made with.
    EXPECT_EQ(utf8("INVOKE(\n\t2.5\n)"),
              decode(std::string("\x05\x40\x04\x00\x00\x00\x00\x00\x00", 9), amfMode::amf3).toString());
}

} // namespace
