// Test helper for end-to-end tests: headless Chromium loading pages of the server
// under test (the DOM it built, or a screenshot), with its profile in the test's
// folder; and whether a PNG file holds a pixel of a colour, read through ffmpeg.
// One test thread uses each object.
#pragma once

#include "tests/support/serverFolder.h"

#include <string>
#include <vector>

namespace testsupport {

class headlessBrowser {
public:
    headlessBrowser(const serverFolder& folder, int port);
    // False when chromium is not installed (tools/test.sh installs it).
    bool present() const { return !m_program.empty(); }
    // target: the path and query on 127.0.0.1:port.
    bool dumpDom(const std::string& target, std::string& dom);
    // The same as user:password (userInfo) would see it, once the page's scripts
    // have had scriptMs of the browser's virtual time (their requests included).
    bool dumpDom(const std::string& target, std::string& dom, const std::string& userInfo, int scriptMs);
    bool screenshot(const std::string& target, const std::string& file);

private:
    std::string url(const std::string& target, const std::string& userInfo = "") const;
    bool run(const std::vector<std::string>& args, std::string& out);

    const serverFolder& m_folder;
    int m_port;
    std::string m_program;
    int m_runs = 0;
};

// Whether a pixel of exactly that colour (0xRRGGBB) is in a PNG file; needs ffmpeg.
bool pictureHolds(const serverFolder& folder, const std::string& png, unsigned rgb);

} // namespace testsupport
