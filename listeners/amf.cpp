/*
 * Turns AMF payload bytes into values and back. AMFEncoding walks a payload one AMFVal at a time;
 * a value reads its marker and hands objects and ECMA arrays to the property map, which calls back
 * into AMFVal for each property, so decoding, encoding and text output are all mutually recursive.
 * The cursor and the remaining count travel by reference through that recursion and move together.
 * Containers and lists decode into local storage and swap it in at the end, so a raise halfway
 * leaves their old contents in place.
 */
#include "listeners/amf.h"

#include "base/byteOrder.h"
#include "base/logMask.h"
#include "base/logger.h"
#include "config/config.h"

#include <cstring>

namespace {

const uint8_t objectEnd = 9;
const uint8_t amf3Double = 5;
// The two upper bounds only choose the error text: AMF0 marker 7 is in range and reported as
// unsupported, 18 as unknown.
const int highestAmf0Marker = 17;
const int highestAmf3Marker = 12;
// Objects and arrays inside one another, at most: a peer's payload must not take
// the decoder's stack as deep as it likes.
const int maxNesting = 64;

} // namespace

// Declared outside the unnamed namespaces because the header names this type in pvt_deserialize's
// signature; inside one it would be a different type.
struct amfContainerTexts {
    const char* tooShort;     // fewer than 3 bytes left
    const char* noNameLength; // fewer than 4 bytes left before a name
    const char* nameTooLong;  // the name runs past the input
    const char* emptyName;    // an empty name not followed by the end marker
};

namespace {

const amfContainerTexts objectTexts = {
    " Insufficient data for AMF0 object marker.",
    " Insufficient data for AMF0 object marker.",
    " Insufficient data for AMF0 object property key.",
    " AMF0 object has null string keyed property",
};
const amfContainerTexts ecmaArrayTexts = {
    " Insufficient data for ECMA array type.",
    " Insufficient data for AMF0 ECMA array type.",
    " Insufficient data for AMF0 ECMA array type property key.",
    " AMF0 ECMA array type has null string keyed property",
};

[[noreturn]] void fail(const utf8& context, const std::string& what) { throwRuntimeError(context + what); }

// Raises amfAccessError instead of going through fail, so that a caller can catch it apart from
// decode errors and add its own context.
[[noreturn]] void typeError(const char* wanted, int32_t code) {
    throw amfAccessError(std::string("AMFVal type error. Wanted ") + wanted + " but type is " + tos(code));
}

// The caller must have checked that 8 bytes are there. The first four become the high half: 3F F0
// followed by six zero bytes gives 1.0.
double readBigEndianDouble(const uint8_t* p) {
    const uint64_t bits = (static_cast<uint64_t>(byteOrder::readBE32(p)) << 32) | byteOrder::readBE32(p + 4);
    double v;
    memcpy(&v, &bits, sizeof(v));
    return v;
}

void appendBigEndianDouble(std::vector<uint8_t>& out, double v) {
    uint64_t bits;
    memcpy(&bits, &v, sizeof(bits));
    uint8_t b[8];
    byteOrder::writeBE32(b, static_cast<uint32_t>(bits >> 32));
    byteOrder::writeBE32(b + 4, static_cast<uint32_t>(bits));
    out.insert(out.end(), b, b + sizeof(b));
}

// A 16-bit big-endian length and the bytes; no string this server sends comes near
// the limit, so one past it is a fault of the caller.
void serializeAmfString(std::vector<uint8_t>& out, const utf8& s, const utf8& context) {
    // Checked before anything is appended; without it the cast below would wrap, and 65536 bytes
    // would go out under a length of 0.
    if (s.size() > 0xFFFF) fail(context, "serialize string longer than 65535 bytes");
    uint8_t length[2];
    byteOrder::writeBE16(length, static_cast<uint16_t>(s.size()));
    out.insert(out.end(), length, length + 2);
    out.insert(out.end(), s.begin(), s.end());
}

// Callers check n against remaining first: the count is unsigned and would wrap past zero.
void take(const uint8_t*& cursor, size_t& remaining, size_t n) {
    cursor += n;
    remaining -= n;
}

} // namespace

// ---- properties

AMFPropertyMap::AMFPropertyMap() {}

// Each AMFVal is copied with its own object and array, and so on down, so no two maps share a
// value.
AMFPropertyMap::AMFPropertyMap(const AMFPropertyMap& other) {
    for (const auto& p : other.m_properties) m_properties.emplace(p.first, std::make_unique<AMFVal>(*p.second));
}

AMFPropertyMap& AMFPropertyMap::operator=(const AMFPropertyMap& other) {
    if (this != &other) {
        // The copy is finished before the old values go, so an exception while copying changes
        // nothing, and the source may even sit inside the map being replaced.
        AMFPropertyMap copy(other);
        m_properties.swap(copy.m_properties);
    }
    return *this;
}

// Defined here, where AMFVal is complete: the header only forward-declares it ahead of the map,
// and unique_ptr needs the full type to delete it.
AMFPropertyMap::~AMFPropertyMap() {}

// The map keeps ownership: the pointer is good until the map is cleared, assigned to, decoded into
// again or destroyed.
const AMFVal* AMFPropertyMap::getProperty(const utf8& name) const {
    const auto at = m_properties.find(name);
    return at == m_properties.end() ? nullptr : at->second.get();
}

void AMFPropertyMap::addProperty(const utf8& name, AMFVal* value) {
    // Both checks come before the unique_ptr is made, which is what leaves value with the caller
    // when one of them raises.
    if (m_properties.count(name)) throwRuntimeError("addProperty property " + name + " already exists");
    if (!value) throwRuntimeError("addProperty value is null.");
    m_properties.emplace(name, std::unique_ptr<AMFVal>(value));
}

void AMFPropertyMap::clear() { m_properties.clear(); }

void AMFPropertyMap::pvt_deserialize(const uint8_t*& cursor, size_t& remaining, const utf8& context, int depth,
                                     const amfContainerTexts& texts) {
    // An outermost container has depth 0 and the values inside it are read with depth + 1, so
    // depths 0 to 63 pass and the 65th container of a nest fails.
    if (depth >= maxNesting) fail(context, " AMF0 nesting too deep");
    properties read;
    // Work on copies; the caller's cursor and count are written back only after the end marker,
    // together with the swap.
    const uint8_t* at = cursor;
    size_t left = remaining;
    for (;;) {
        if (left < 3) fail(context, texts.tooShort);
        // A name length of 0 is either the start of the end marker or an error. The bytes 00 01 61
        // 05 00 00 09 read as length 1, the name "a", a null value, then the end.
        if (at[0] == 0 && at[1] == 0) {
            if (at[2] != objectEnd) fail(context, texts.emptyName);
            take(at, left, 3);
            break;
        }
        // The name length is not 0 here, so a property takes at least 2 length bytes, 1 name byte
        // and 1 marker byte.
        if (left < 4) fail(context, texts.noNameLength);
        const size_t length = byteOrder::readBE16(at);
        take(at, left, 2);
        if (left < length) fail(context, texts.nameTooLong);
        const utf8 name(reinterpret_cast<const char*>(at), length);
        take(at, left, length);
        auto value = std::make_unique<AMFVal>();
        value->deserialize(at, left, amfMode::amf0, context, depth + 1);
        read[name] = std::move(value); // a repeated name keeps the later value
    }
    m_properties.swap(read);
    cursor = at;
    remaining = left;
}

// Properties go out in the map's order, by name, whatever the order in which they were added or
// received.
void AMFPropertyMap::pvt_serialize(std::vector<uint8_t>& out, int mode, const utf8& context) const {
    for (const auto& p : m_properties) {
        serializeAmfString(out, p.first, context);
        p.second->serialize(out, mode, context);
    }
    const uint8_t end[3] = {0, 0, objectEnd};
    out.insert(out.end(), end, end + 3);
}

utf8 AMFPropertyMap::pvt_toString(int mode, const utf8& prefix) const {
    utf8 text = prefix + "{" + eol();
    // The deeper prefix is put before the name and also passed to the value, which leads its own
    // text with it: under an empty prefix, a property "a" holding the string "x" shows as a tab,
    // "a: ", another tab and "x".
    const utf8 inner = prefix + "\t";
    for (const auto& p : m_properties)
        text += inner + maskControlBytes(p.first) + ": " + p.second->toString(mode, inner) + eol();
    return text + prefix + "}";
}

void AMFObject::deserialize(const uint8_t*& cursor, size_t& remaining, const utf8& context, int depth) {
    pvt_deserialize(cursor, remaining, context, depth, objectTexts);
}

void AMFObject::serialize(std::vector<uint8_t>& out, int mode, const utf8& context) const {
    pvt_serialize(out, mode, context);
}

void AMFEcmaArray::deserialize(const uint8_t*& cursor, size_t& remaining, const utf8& context, int depth) {
    // The count and at least the end marker.
    if (remaining < 7) fail(context, " Insufficient data for AMF0 ECMA array type.");
    // The 4 count bytes are skipped, as the end marker alone ends the array.
    const uint8_t* at = cursor + 4;
    size_t left = remaining - 4;
    pvt_deserialize(at, left, context, depth, ecmaArrayTexts);
    cursor = at;
    remaining = left;
}

void AMFEcmaArray::serialize(std::vector<uint8_t>& out, int mode, const utf8& context) const {
    out.insert(out.end(), 4, 0); // the count, always written as 0
    pvt_serialize(out, mode, context);
}

// ---- values

AMFVal::AMFVal() {}

// This and the constructors below set only the AMF0 type. The AMF3 type stays 0, so serializing
// such a value in AMF3 mode raises.
AMFVal::AMFVal(const utf8& string) : m_amf0Type(amf0Type::string), m_string(string) {}

AMFVal::AMFVal(double number) : m_amf0Type(amf0Type::number), m_number(number) {}

AMFVal::AMFVal(const AMFEcmaArray& array) : m_amf0Type(amf0Type::ecmaArray), m_ecmaArray(array) {}

AMFVal::AMFVal(const AMFObject& object) : m_amf0Type(amf0Type::object), m_object(object) {}

// Either type code may match, since decoding in one mode leaves the other code alone. The error
// gives the AMF0 code: a fresh value decoded as an AMF3 double and asked for an object reports
// type 5, the default null.
const AMFObject& AMFVal::getObject() const {
    if (m_amf3Type == 10 || m_amf0Type == amf0Type::object) return m_object;
    typeError("object", m_amf0Type);
}

bool AMFVal::getBoolean() const {
    if (m_amf3Type == 3) return true;
    if (m_amf3Type == 2) return false;
    if (m_amf0Type == amf0Type::boolean) return m_boolean;
    typeError("boolean", m_amf0Type);
}

double AMFVal::getNumber() const {
    if (m_amf3Type == amf3Double || m_amf0Type == amf0Type::number) return m_number;
    typeError("number", m_amf0Type);
}

// Answers for the AMF3 integer type alone; an AMF0 number raises here even when it is whole, and
// needs getNumber.
int32_t AMFVal::getInteger() const {
    if (m_amf3Type == 4) return m_integer;
    typeError("integer", m_amf3Type);
}

const utf8& AMFVal::getString() const {
    if (m_amf3Type == 6 || m_amf0Type == amf0Type::string) return m_string;
    typeError("string", m_amf0Type);
}

// The marker is taken and the type stored before the content is checked, so a value whose decode
// raised is half set and must be dropped. Containers and AMFEncoding do so by decoding into local
// values.
void AMFVal::deserialize(const uint8_t*& cursor, size_t& remaining, int mode, const utf8& context, int depth) {
    if (remaining == 0) fail(context, " AMF bitstream is empty");
    // Read as signed, bytes from 0x80 up turn negative: 0xFF is reported as marker -1.
    const int marker = static_cast<int8_t>(*cursor);
    take(cursor, remaining, 1);

    if (mode == amfMode::amf3) {
        m_amf3Type = marker;
        if (marker < 0 || marker > highestAmf3Marker) fail(context, " Unknown AMF3 marker " + tos(marker));
        if (marker != amf3Double) fail(context, " Unsupported AMF3 marker " + tos(marker));
        if (remaining < 8) fail(context, " Insufficient data for AMF3 double marker.");
        m_number = readBigEndianDouble(cursor);
        take(cursor, remaining, 8);
        return;
    }

    m_amf0Type = marker;
    if (marker < 0 || marker > highestAmf0Marker) fail(context, " Unknown AMF0 marker " + tos(marker));
    switch (marker) {
    case amf0Type::number:
        if (remaining < 8) fail(context, " Insufficient data for AMF0 number marker.");
        m_number = readBigEndianDouble(cursor);
        take(cursor, remaining, 8);
        return;
    case amf0Type::boolean:
        if (remaining < 1) fail(context, " Insufficient data for AMF0 boolean marker.");
        m_boolean = *cursor != 0;
        take(cursor, remaining, 1);
        return;
    case amf0Type::string: {
        if (remaining < 2) fail(context, " Insufficient data for AMF0 string marker.");
        const size_t length = byteOrder::readBE16(cursor);
        // The check above leaves at least 2 bytes, so the subtraction cannot wrap.
        if (remaining - 2 < length) fail(context, " Insufficient data for AMF0 string marker.");
        m_string = utf8(reinterpret_cast<const char*>(cursor + 2), length);
        take(cursor, remaining, 2 + length);
        return;
    }
    case amf0Type::object:
        m_object.deserialize(cursor, remaining, context, depth);
        return;
    case amf0Type::null:
        return;
    // Undefined can be decoded but not encoded: serialize raises for it, and toString gives an
    // empty text.
    case amf0Type::undefined:
        if (gOptions.rtmpclientdebug())
            QEV_logger::log(QEV_logger::debugMessage(context + "Warning -  Undefined AMF0 marker " + "6"));
        return;
    case amf0Type::ecmaArray:
        m_ecmaArray.deserialize(cursor, remaining, context, depth);
        return;
    default:
        fail(context, " Unsupported AMF0 marker " + tos(marker));
    }
}

// The marker is appended before the content, so a raise deeper down can leave part of a value in
// out. AMFEncoding::serialize spares its caller that by encoding into a buffer of its own first.
void AMFVal::serialize(std::vector<uint8_t>& out, int mode, const utf8& context) const {
    if (mode == amfMode::amf3) {
        if (m_amf3Type != amf3Double) fail(context, "serialize unsupported type " + tos(m_amf3Type));
        out.push_back(amf3Double);
        appendBigEndianDouble(out, m_number);
        return;
    }
    switch (m_amf0Type) {
    case amf0Type::number:
        out.push_back(static_cast<uint8_t>(m_amf0Type));
        appendBigEndianDouble(out, m_number);
        return;
    case amf0Type::boolean:
        out.push_back(static_cast<uint8_t>(m_amf0Type));
        out.push_back(m_boolean ? 1 : 0);
        return;
    case amf0Type::string:
        out.push_back(static_cast<uint8_t>(m_amf0Type));
        serializeAmfString(out, m_string, context);
        return;
    case amf0Type::object:
        out.push_back(static_cast<uint8_t>(m_amf0Type));
        m_object.serialize(out, mode, context);
        return;
    case amf0Type::null:
        out.push_back(static_cast<uint8_t>(m_amf0Type));
        return;
    case amf0Type::ecmaArray:
        out.push_back(static_cast<uint8_t>(m_amf0Type));
        m_ecmaArray.serialize(out, mode, context);
        return;
    default:
        fail(context, "serialize unsupported type " + tos(m_amf0Type));
    }
}

utf8 AMFVal::toString(int mode, const utf8& prefix) const {
    if (mode == amfMode::amf3) {
        if (m_amf3Type == 4) return prefix + tos(m_integer);
        if (m_amf3Type == amf3Double) return prefix + tos(m_number);
        return utf8();
    }
    switch (m_amf0Type) {
    case amf0Type::number:
        return prefix + tos(m_number);
    case amf0Type::boolean:
        return prefix + (m_boolean ? "true" : "false");
    case amf0Type::string:
        return prefix + maskControlBytes(m_string);
    case amf0Type::object:
        // Containers get the prefix without it being added here, because they put it before both
        // of their braces themselves.
        return m_object.toString(mode, prefix);
    case amf0Type::ecmaArray:
        return m_ecmaArray.toString(mode, prefix);
    default:
        return utf8();
    }
}

// ---- lists

const AMFVal& AMFEncoding::getValue(unsigned index) const {
    if (index >= m_values.size()) throw amfAccessError("AMFEncoding::getValue(" + tos(index) + ") out of range");
    return m_values[index];
}

void AMFEncoding::deserialize(const uint8_t* bytes, size_t length, const utf8& context) {
    std::vector<AMFVal> read;
    // Each pass takes at least a marker byte, so the loop ends. bytes and length are this method's
    // own copies, moved on by the reference parameters.
    while (length > 0) {
        read.emplace_back();
        read.back().deserialize(bytes, length, m_mode, context);
    }
    m_values.swap(read);
}

void AMFEncoding::serialize(std::vector<uint8_t>& out, const utf8& context) const {
    std::vector<uint8_t> encoded;
    for (const AMFVal& v : m_values) v.serialize(encoded, m_mode, context);
    out.insert(out.end(), encoded.begin(), encoded.end());
}

utf8 AMFEncoding::toString() const {
    utf8 text = utf8("INVOKE(") + eol();
    for (const AMFVal& v : m_values) text += v.toString(m_mode, "\t") + eol();
    return text + ")";
}
