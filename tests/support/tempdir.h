// Test helpers: a temporary folder removed with its contents at the end of a test,
// a scoped working directory, small file helpers, and readable gtest output for utf8
// values.
#pragma once

#include "base/utf8.h"

#include <ostream>
#include <string>

namespace testsupport {

class tempDir {
public:
    tempDir();
    ~tempDir();
    tempDir(const tempDir&) = delete;
    tempDir& operator=(const tempDir&) = delete;

    const std::string& path() const { return m_path; }
    // path() + "/" + name
    std::string file(const std::string& name) const;
    // Writes the bytes to path()/name and returns the full path.
    std::string write(const std::string& name, const std::string& contents) const;

private:
    std::string m_path;
};

std::string readFile(const std::string& path);

// Makes a folder the working directory for the life of the object, then goes back.
class workingDirectory {
public:
    explicit workingDirectory(const std::string& path);
    ~workingDirectory();
    workingDirectory(const workingDirectory&) = delete;
    workingDirectory& operator=(const workingDirectory&) = delete;

private:
    std::string m_previous;
};

} // namespace testsupport

// gtest prints utf8 values as text with escaped control and high bytes.
void PrintTo(const utf8& value, std::ostream* os);
