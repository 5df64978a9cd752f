// Helpers for the stream store tests: settings that go back to their defaults at the
// end of a test, beside the stream set-up that the benchmarks share
// (bench/support/streamSetup.h).
#pragma once

#include "bench/support/streamSetup.h"
#include "config/config.h"
#include "streams/streamData.h"
#include "tests/support/tempdir.h"

#include <string>

namespace streamtest {

// Sets options for the life of the object; every option is back to its default after.
class settings {
public:
    settings() {}
    explicit settings(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const auto& v : values) gOptions.setOption(v.first, v.second);
    }
    ~settings() { gOptions.reset(); }
    // Reads option lines as a configuration file does, for the per-stream values
    // that setOption keeps global ("streamintrofile_2=...").
    void load(const std::string& lines) {
        testsupport::tempDir dir;
        gOptions.load(utf8(dir.write("options.conf", lines)));
    }
    settings(const settings&) = delete;
    settings& operator=(const settings&) = delete;
};

} // namespace streamtest
