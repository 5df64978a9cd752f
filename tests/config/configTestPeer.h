// Test access to a config object's registry by option name, the way the reader and
// the rewriter reach the stores. Test-only; the caller owns the object.
#pragma once

#include "config/config.h"

#include <stdexcept>
#include <string>
#include <vector>

// record() finds the entry for a name, and the calls here go through the member pointers it holds,
// applied to the same object. The stream index is passed separately; no "_2" suffix is split off
// the name.
class configTestPeer {
public:
    // The names come in the map's own order, and the registry test compares them with a sorted
    // list.
    static std::vector<std::string> names(const config& c) {
        std::vector<std::string> result;
        for (const auto& entry : c.m_optionMap) result.push_back(entry.first.toStdString());
        return result;
    }
    static utf8 fetch(const config& c, const std::string& name, uint32_t index) {
        return (c.*record(c, name).fetch)(index);
    }
    static void assign(config& c, const std::string& name, uint32_t index, const utf8& text) {
        (c.*record(c, name).assign)(index, text);
    }
    static uint32_t count(const config& c, const std::string& name) { return (c.*record(c, name).count)(); }
    static bool isMulti(const config& c, const std::string& name) { return (c.*record(c, name).isMulti)(); }
    static utf8 defaultText(const config& c, const std::string& name) {
        return (c.*record(c, name).defaultAsString)();
    }
    static void clear(config& c, const std::string& name) { (c.*record(c, name).clear)(); }
    static bool deferred(const config& c, const std::string& name) { return record(c, name).flagDeferred; }
    static bool indexed(const config& c, const std::string& name) { return record(c, name).flagIndexed != 0; }

private:
    // Throws for an unknown name, so a typing error in a test fails loudly. The reference points
    // into the object's map and must not outlive it.
    static const optionAccessor& record(const config& c, const std::string& name) {
        auto i = c.m_optionMap.find(utf8(name));
        if (i == c.m_optionMap.end()) throw std::runtime_error("no option " + name);
        return i->second;
    }
};
