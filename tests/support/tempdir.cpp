/*
 * Gives tests a throwaway folder, whole-file reading and writing, and a scoped change of working
 * directory. tempDir creates its folder when built and deletes the tree when destroyed, so what
 * write puts there lives no longer than the object. Nested workingDirectory objects have to end in
 * reverse order, as each goes back to the folder it found.
 */
#include "tests/support/tempdir.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace testsupport {

tempDir::tempDir() {
    char templ[] = "/tmp/tw_relx2_test_XXXXXX";
    if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
    m_path = templ;
}

namespace {
int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
} // namespace

// FTW_DEPTH visits contents before their folder, which remove needs empty; FTW_PHYS removes
// symbolic links themselves and does not follow them.
tempDir::~tempDir() { nftw(m_path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); }

std::string tempDir::file(const std::string& name) const { return m_path + "/" + name; }

std::string tempDir::write(const std::string& name, const std::string& contents) const {
    std::string p = file(name);
    std::ofstream out(p, std::ios::binary);
    out << contents;
    return p;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream o;
    o << in.rdbuf();
    return o.str();
}

workingDirectory::workingDirectory(const std::string& path) {
    char buf[4096];
    if (!getcwd(buf, sizeof(buf))) throw std::runtime_error("getcwd failed");
    m_previous = buf;
    if (chdir(path.c_str()) != 0) throw std::runtime_error("chdir failed: " + path);
}

workingDirectory::~workingDirectory() {
    if (chdir(m_previous.c_str()) != 0) perror("chdir back");
}

} // namespace testsupport

void PrintTo(const utf8& value, std::ostream* os) {
    *os << '"';
    for (unsigned char c : value) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            *os << static_cast<char>(c);
        } else {
            // Each half of the byte picks one digit, so 0xe9 prints as \xe9.
            static const char hex[] = "0123456789abcdef";
            *os << "\\x" << hex[c >> 4] << hex[c & 15];
        }
    }
    *os << '"';
}
