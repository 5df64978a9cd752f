// Fuzz target: a configuration file. The input is the file; "include" in it is
// spelt "inclxde" before reading (a file must not make the target read others).
// The file is loaded into a fresh configuration and rewritten; the rewritten file,
// loaded into another fresh configuration, must load without a message and be
// rewritten to the very same bytes: what is read back is what was written.
#include "config/config.h"
#include "fuzz/support/check.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

using fuzzsupport::check;

const std::string& fileName() {
    static const std::string name = [] {
        // A memory file system when there is one: the rewrite flushes to disk.
        char folder[] = "/dev/shm/tw-fuzz-config.XXXXXX";
        char fallback[] = "/tmp/tw-fuzz-config.XXXXXX";
        const char* made = mkdtemp(folder);
        if (!made) made = mkdtemp(fallback);
        check(made != nullptr, "no temporary folder");
        return std::string(made) + "/tw.conf";
    }();
    return name;
}

std::string readFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& name, const std::string& text) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string withoutIncludes(std::string text) {
    for (size_t i = 0; i + 7 <= text.size(); ++i)
        if (equalsIgnoreCase(utf8(text.substr(i, 7)), "include")) text[i + 4] = 'x';
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& name = fileName();
    writeFile(name, withoutIncludes(std::string(reinterpret_cast<const char*>(data), size)));

    std::string written;
    {
        config first;
        check(first.load(name), "the file did not load");
        try {
            first.getStreamConfigs();
        } catch (const std::runtime_error&) {
        }
        // A value that cannot be written as one line is refused, the file kept.
        if (!first.rewriteConfigFile()) return 0;
        written = readFile(name);
    }
    config second;
    check(second.load(name), "the rewritten file did not load");
    check(second.loadMessages().empty(), "the rewritten file gave load messages");
    check(second.rewriteConfigFile(), "the rewritten file could not be rewritten");
    check(readFile(name) == written, "the file read back differs from the file written");
    return 0;
}
