/*
 * Scans the map from its first entry and compares names without regard to ASCII case, with one
 * template behind both the const and the mutable lookup.
 */
#include "httplib/headerMap.h"

#include "base/utf8.h"

namespace {

template <typename Map, typename Iterator>
Iterator findIn(Map& headers, const std::string& name) {
    const utf8 key(name);
    // A linear walk, since the map's byte order cannot guide a search that ignores case.
    for (Iterator i = headers.begin(); i != headers.end(); ++i)
        if (equalsIgnoreCase(utf8(i->first), key)) return i;
    return headers.end();
}

} // namespace

httpHeaderMap::iterator findHeader(httpHeaderMap& headers, const std::string& name) {
    return findIn<httpHeaderMap, httpHeaderMap::iterator>(headers, name);
}

httpHeaderMap::const_iterator findHeader(const httpHeaderMap& headers, const std::string& name) {
    return findIn<const httpHeaderMap, httpHeaderMap::const_iterator>(headers, name);
}
