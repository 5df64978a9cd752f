/*
 * Turns POSIX calls and plain text searches into small helpers that share no state. Failure comes
 * back in two ways: the working directory and whole-file reads throw, while globbing, existence
 * and size fold an error into an empty, false or zero answer. The name helpers work on the text
 * alone, without touching the disk.
 */
#include "base/file.h"

#include <fstream>
#include <glob.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

std::vector<std::string> globList(const std::string& pattern) {
    std::vector<std::string> result;
    if (pattern.empty()) return result;
    std::string p = pattern;
    if (p.compare(0, 2, "\\\\") != 0 && p.compare(0, 1, "/") != 0 && p.compare(0, 2, "./") != 0 &&
        p.compare(0, 3, "../") != 0)
        p = "./" + p;
    // Zeroed so that globfree has valid fields to work on even when glob fails; no match and a
    // failed scan both give an empty list.
    glob_t g{};
    if (glob(p.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) result.push_back(g.gl_pathv[i]);
    }
    globfree(&g);
    return result;
}

bool existsByGlob(const std::string& pattern) {
    glob_t g{};
    bool found = glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0 && g.gl_pathc > 0;
    globfree(&g);
    return found;
}

std::string currentDirectory() {
    char buf[4096];
    if (!getcwd(buf, sizeof(buf))) throwRuntimeError("Could not get current working directory");
    std::string d(buf);
    // The root directory already ends in a slash and must not get a second one.
    if (!d.empty() && d.back() != '/') d += "/";
    return d;
}

std::string readWholeFile(const std::string& name) {
    if (name.empty()) throwRuntimeError("File name is empty");
    std::ifstream in(name, std::ios::binary);
    if (!in) throwRuntimeError("Failed to open " + name);
    std::ostringstream o;
    // An empty file inserts nothing, which sets the fail bit on o, but str() still returns the
    // empty text.
    o << in.rdbuf();
    return o.str();
}

bool toForwardSlashes(utf8& path) {
    bool changed = false;
    for (auto& c : path) {
        if (c == '\\') {
            c = '/';
            changed = true;
        }
    }
    return changed;
}

bool fileExists(const utf8& path) {
    struct stat st;
    return stat(path.hideAsString(), &st) == 0;
}

bool fileExists(const std::string& path) { return fileExists(utf8(path)); }

int64_t fileSize(const utf8& path) {
    struct stat st;
    if (stat(path.hideAsString(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_size);
}

void unlinkFile(const utf8& path) { unlink(path.hideAsString()); }

FILE* openFile(const utf8& path, const char* mode) { return fopen(path.hideAsString(), mode); }

utf8 stripExtension(const utf8& name) {
    size_t dot = name.rfind('.');
    return dot == utf8::npos ? name : name.substr(0, dot);
}

utf8 fileExtension(const utf8& name) { return utf8(fileExtension(name.toStdString())); }

std::string fileExtension(const std::string& name) { return afterLast(name, "."); }

std::string afterLast(const std::string& text, const std::string& needle) {
    size_t at = text.rfind(needle);
    return at == std::string::npos ? std::string() : text.substr(at + needle.size());
}

// With "logs/tw.log" and 2, the stem "logs/tw" and the extension "log" give "logs/tw_2.log".
utf8 numberedFileName(const utf8& path, int n) {
    return stripExtension(path) + "_" + tos(n) + "." + fileExtension(path);
}
