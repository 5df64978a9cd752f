// The values of RTMP command and data messages in Action Message Format: AMFVal (one
// value), AMFObject and AMFEcmaArray (named properties), AMFEncoding (the values of
// one message payload, in order, with the mode they are read and written in). The
// subset RTMP players need: of AMF0 numbers, booleans, strings, objects, null,
// undefined and ECMA arrays; of AMF3 the double alone.
//
// Decoding never reads past its input; a failed decode leaves the list, object or
// array it decodes into as it was. Every decode and encode failure raises a runtime
// error whose text is the caller's context followed by the reason; the getters'
// type errors carry no context. Values belong to the connection that builds them:
// one thread, no locks.
#pragma once

#include "base/utf8.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

// The two modes, numbered as RTMP numbers them.
namespace amfMode {
const int amf0 = 0;
const int amf3 = 3;
} // namespace amfMode

// The AMF0 markers this codec knows.
namespace amf0Type {
const int32_t number = 0;
const int32_t boolean = 1;
const int32_t string = 2;
const int32_t object = 3;
const int32_t null = 5;
const int32_t undefined = 6;
const int32_t ecmaArray = 8;
} // namespace amf0Type

// What the getters and AMFEncoding::getValue raise: a value of another type than
// asked for, or a value that is not there. Its text carries no context.
class amfAccessError : public std::runtime_error {
public:
    explicit amfAccessError(const std::string& text) : std::runtime_error(text) {}
};

class AMFVal;
struct amfContainerTexts; // the failure texts of one kind of container

// Named properties in ascending byte order of their names, each value owned by
// the map; copies are deep. The shape AMFObject and AMFEcmaArray share: they differ
// only in their encoding.
class AMFPropertyMap {
public:
    AMFPropertyMap();
    AMFPropertyMap(const AMFPropertyMap& other);
    AMFPropertyMap& operator=(const AMFPropertyMap& other);
    ~AMFPropertyMap();

    // The value stored under name, or null.
    const AMFVal* getProperty(const utf8& name) const;
    // Stores a heap value under name and takes it over. A name already present, or
    // a null value, raises; the map is then unchanged and the caller keeps value.
    void addProperty(const utf8& name, AMFVal* value);
    size_t size() const { return m_properties.size(); }
    void clear();

protected:
    typedef std::map<utf8, std::unique_ptr<AMFVal>> properties;

    // The properties after a marker, up to the end marker; they replace these once
    // all are read.
    void pvt_deserialize(const uint8_t*& cursor, size_t& remaining, const utf8& context, int depth,
                         const amfContainerTexts& texts);
    void pvt_serialize(std::vector<uint8_t>& out, int mode, const utf8& context) const;
    utf8 pvt_toString(int mode, const utf8& prefix) const;

    properties m_properties;
};

class AMFObject : public AMFPropertyMap {
public:
    // depth: the containers around this one (a decoder that nests too deep fails).
    void deserialize(const uint8_t*& cursor, size_t& remaining, const utf8& context, int depth = 0);
    void serialize(std::vector<uint8_t>& out, int mode, const utf8& context) const;
    utf8 toString(int mode, const utf8& prefix) const { return pvt_toString(mode, prefix); }
};

// Written with a count of 0 whatever it holds; an incoming count is not read.
class AMFEcmaArray : public AMFPropertyMap {
public:
    void deserialize(const uint8_t*& cursor, size_t& remaining, const utf8& context, int depth = 0);
    void serialize(std::vector<uint8_t>& out, int mode, const utf8& context) const;
    utf8 toString(int mode, const utf8& prefix) const { return pvt_toString(mode, prefix); }
};

// One value: its AMF0 and AMF3 type codes say which of its fields is meaningful.
class AMFVal {
public:
    AMFVal();                                   // null
    explicit AMFVal(const utf8& string);        // string
    explicit AMFVal(double number);             // number
    explicit AMFVal(const AMFEcmaArray& array); // ECMA array (a copy)
    explicit AMFVal(const AMFObject& object);   // object (a copy)

    int32_t amf0Type() const { return m_amf0Type; }
    int32_t amf3Type() const { return m_amf3Type; }

    // Typed access; a value of another type raises amfAccessError "AMFVal type
    // error. Wanted <kind> but type is <code>".
    const AMFObject& getObject() const;
    bool getBoolean() const;
    double getNumber() const;
    int32_t getInteger() const;
    const utf8& getString() const;

    // Decodes one value at cursor, moving cursor on and remaining down by what it
    // took. Nesting deeper than 64 objects and arrays fails.
    void deserialize(const uint8_t*& cursor, size_t& remaining, int mode, const utf8& context, int depth = 0);
    // Appends the value's encoding in mode.
    void serialize(std::vector<uint8_t>& out, int mode, const utf8& context) const;
    // The debug text, each line led by prefix; empty for a value it cannot show.
    // Control bytes of strings and names show as "?".
    utf8 toString(int mode, const utf8& prefix) const;

private:
    int32_t m_amf0Type = amf0Type::null;
    int32_t m_amf3Type = 0; // undefined
    int32_t m_integer = 0;
    double m_number = 0;
    bool m_boolean = false;
    utf8 m_string;
    AMFObject m_object;
    AMFEcmaArray m_ecmaArray;
};

// The values of one payload, in message order, and their mode.
class AMFEncoding {
public:
    explicit AMFEncoding(int mode) : m_mode(mode) {}

    void addValue(const AMFVal& value) { m_values.push_back(value); }
    // Raises amfAccessError "AMFEncoding::getValue(<index>) out of range" for an
    // index past the end.
    const AMFVal& getValue(unsigned index) const;
    size_t count() const { return m_values.size(); }

    // Decodes the whole payload; the values replace these only when all of it
    // decoded. An empty payload gives an empty list.
    void deserialize(const uint8_t* bytes, size_t length, const utf8& context);
    // Appends every value in order; a failure appends nothing.
    void serialize(std::vector<uint8_t>& out, const utf8& context) const;
    // "INVOKE(", a line per value led by a tab, then ")".
    utf8 toString() const;
    void clear() { m_values.clear(); }

private:
    int m_mode;
    std::vector<AMFVal> m_values;
};
