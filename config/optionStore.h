// The typed value stores behind the configuration options: singleOption holds one
// global value, streamOption holds sparse per-stream values keyed by stream number.
// A store belongs to its config object and takes no lock of its own: callers hold
// the config mutex.
#pragma once

#include "base/utf8.h"

#include <cstdint>
#include <map>
#include <vector>

// Text forms in which option values enter and leave the stores. Numbers read the
// way atoi does (saturating at the int32 limits); bool is "1" or "0" on the way out
// and any non-zero leading number on the way in, so "yes" is false.
void optionFromText(const utf8& text, bool& out);
void optionFromText(const utf8& text, int& out);
void optionFromText(const utf8& text, unsigned& out);
void optionFromText(const utf8& text, double& out);
void optionFromText(const utf8& text, utf8& out);

// How a configuration file's value reaches a store: a number must be a whole
// decimal number that fits the option's type (numberText::readInteger), else the
// result is false and out is left alone. Other types read as optionFromText.
bool optionFromFileText(const utf8& text, int& out);
bool optionFromFileText(const utf8& text, unsigned& out);
template <typename T>
bool optionFromFileText(const utf8& text, T& out) {
    optionFromText(text, out);
    return true;
}

utf8 optionToText(bool v);
utf8 optionToText(int v);
utf8 optionToText(unsigned v);
utf8 optionToText(double v);
utf8 optionToText(const utf8& v);

// Defaults are shown as whole numbers for every numeric type (1 rather than 1.0).
utf8 optionDefaultToText(double v);
template <typename T>
utf8 optionDefaultToText(const T& v) {
    return optionToText(v);
}

template <typename T>
class singleOption {
public:
    explicit singleOption(T defaultValue) : m_default(std::move(defaultValue)) {}

    T value() const { return m_given ? m_value : m_default; }
    bool given() const { return m_given; }
    const T& defaultValue() const { return m_default; }
    void set(const T& v) {
        m_value = v;
        m_given = true;
    }

    // The registry's view: a single option ignores the stream index.
    void assign(uint32_t, const utf8& text) {
        T v;
        optionFromText(text, v);
        set(v);
    }
    // False, and nothing changed, for a value the file reader refuses.
    bool assignFromFile(uint32_t, const utf8& text) {
        T v;
        if (!optionFromFileText(text, v)) return false;
        set(v);
        return true;
    }
    utf8 fetch(uint32_t) const { return optionToText(value()); }
    uint32_t count() const { return 1; }
    bool isMulti() const { return false; }
    utf8 defaultText() const { return optionDefaultToText(m_default); }
    void clear() {
        m_given = false;
        m_value = T();
    }

private:
    bool m_given = false;
    T m_value = T();
    T m_default;
};

// Only the streams that were given hold an entry, so a large stream number costs
// one entry. count() is one more than the highest index ever given, as a padded
// vector would have it; an index never given reads as the default.
template <typename T>
class streamOption {
public:
    explicit streamOption(T defaultValue) : m_default(std::move(defaultValue)) {}

    T value(uint32_t index) const {
        auto i = m_given.find(index);
        return i == m_given.end() ? m_default : i->second;
    }
    bool isSet(uint32_t index) const { return m_given.count(index) != 0; }
    const T& defaultValue() const { return m_default; }
    void set(uint32_t index, const T& v) {
        m_given[index] = v;
        if (index >= m_count) m_count = index == UINT32_MAX ? UINT32_MAX : index + 1;
    }
    // Back to the default and no longer given; count() stays as it was.
    void remove(uint32_t index) { m_given.erase(index); }
    // The given streams in ascending order with their values.
    const std::map<uint32_t, T>& givenValues() const { return m_given; }

    void assign(uint32_t index, const utf8& text) {
        T v;
        optionFromText(text, v);
        set(index, v);
    }
    bool assignFromFile(uint32_t index, const utf8& text) {
        T v;
        if (!optionFromFileText(text, v)) return false;
        set(index, v);
        return true;
    }
    utf8 fetch(uint32_t index) const { return optionToText(value(index)); }
    uint32_t count() const { return m_count; }
    bool isMulti() const { return true; }
    utf8 defaultText() const { return optionDefaultToText(m_default); }
    void clear() {
        m_given.clear();
        m_count = 0;
    }

private:
    std::map<uint32_t, T> m_given;
    uint32_t m_count = 0;
    T m_default;
};
