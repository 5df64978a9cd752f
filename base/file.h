// Thin helpers over the file system: glob patterns, the working directory, whole
// files, existence and size, removal, stdio streams from utf8 paths, and the
// file-name arithmetic around the last "." that names numbered backups.
// Pure functions of their arguments and the file system; any thread may call them.
#pragma once

#include "base/utf8.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Matches in glob's own order; a relative pattern is matched below "./".
std::vector<std::string> globList(const std::string& pattern);
bool existsByGlob(const std::string& pattern);
std::string currentDirectory(); // always ends in "/"
std::string readWholeFile(const std::string& name);
bool toForwardSlashes(utf8& path);
bool fileExists(const utf8& path);
bool fileExists(const std::string& path);
int64_t fileSize(const utf8& path); // 0 when stat fails
void unlinkFile(const utf8& path);
FILE* openFile(const utf8& path, const char* mode);
utf8 stripExtension(const utf8& name);
utf8 fileExtension(const utf8& name);
std::string fileExtension(const std::string& name);
std::string afterLast(const std::string& text, const std::string& needle);
// <path without extension>_<n>.<extension>; the "." is written even when the path
// has no extension.
utf8 numberedFileName(const utf8& path, int n);
