// The header map of HTTP requests and responses: names as given or received, in
// byte order of the names, so operator[] and find are case-sensitive; findHeader is
// the case-insensitive lookup. Pure functions.
#pragma once

#include <map>
#include <string>

typedef std::map<std::string, std::string> httpHeaderMap;

// The first entry in map order whose name equals name in any ASCII letter case,
// or end().
httpHeaderMap::iterator findHeader(httpHeaderMap& headers, const std::string& name);
httpHeaderMap::const_iterator findHeader(const httpHeaderMap& headers, const std::string& name);
