/*
 * Runs Chromium and ffmpeg as child processes to see a served page as a browser shows it. The dump
 * and screenshot calls put their own switches and the page's address together and hand them to
 * run, which adds the common switches, starts the browser and records a test failure if it does
 * not succeed. A screenshot can then be passed to pictureHolds, which has ffmpeg unpack it and
 * looks for a colour.
 */
#include "tests/support/headlessBrowser.h"

#include "tests/support/serverProcess.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace testsupport {

namespace {

const int toolMs = 60000;

} // namespace

headlessBrowser::headlessBrowser(const serverFolder& folder, int port) : m_folder(folder), m_port(port) {
    m_program = findOnPath("chromium");
}

bool headlessBrowser::dumpDom(const std::string& target, std::string& dom) {
    return run({"--dump-dom", url(target)}, dom);
}

bool headlessBrowser::dumpDom(const std::string& target, std::string& dom, const std::string& userInfo,
                              int scriptMs) {
    return run({"--virtual-time-budget=" + std::to_string(scriptMs), "--dump-dom", url(target, userInfo)}, dom);
}

bool headlessBrowser::screenshot(const std::string& target, const std::string& file) {
    std::string ignored;
    return run({"--screenshot=" + file, "--window-size=1000,600", url(target)}, ignored);
}

// userInfo goes in as it stands, so characters that are special in a URL must already be encoded
// by the caller.
std::string headlessBrowser::url(const std::string& target, const std::string& userInfo) const {
    return "http://" + (userInfo.empty() ? std::string() : userInfo + "@") + "127.0.0.1:" + std::to_string(m_port) +
           target;
}

bool headlessBrowser::run(const std::vector<std::string>& args, std::string& out) {
    // The run counter gives each start a profile folder of its own, chromium-1, chromium-2 and so
    // on, so no run of this object finds state left by an earlier one.
    std::vector<std::string> all = {"--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                    "--user-data-dir=" + m_folder.file("chromium-" + std::to_string(++m_runs)),
                                    // The ports free at run time may be ones it refuses by default.
                                    "--explicitly-allowed-ports=" + std::to_string(m_port)};
    // Its sandbox refuses to start as root.
    if (geteuid() == 0) all.push_back("--no-sandbox");
    all.insert(all.end(), args.begin(), args.end());
    std::string errors;
    machineHeavyTest heavy;
    const bool ok = runToEnd(m_program, all, m_folder.path(), toolMs, out, errors);
    // The failure is recorded here with the browser's error output, so callers need not report it
    // again.
    EXPECT_TRUE(ok) << errors;
    return ok;
}

bool pictureHolds(const serverFolder& folder, const std::string& png, unsigned rgb) {
    const std::string ffmpeg = findOnPath("ffmpeg");
    std::string errors;
    EXPECT_TRUE(runToEnd(
        ffmpeg,
        {"-nostdin", "-v", "error", "-y", "-i", png, "-f", "rawvideo", "-pix_fmt", "rgb24", folder.file("pixels.rgb")},
        folder.path(), toolMs, errors))
        << errors;
    const std::string pixels = readFile(folder.file("pixels.rgb"));
    // The casts keep the low byte of each shift: 0xFF8000 becomes the bytes FF 80 00, in the order
    // rgb24 stores them.
    const std::string wanted = {static_cast<char>(rgb >> 16), static_cast<char>(rgb >> 8), static_cast<char>(rgb)};
    // The raw file has no header and three bytes per pixel. Stepping by three keeps a match from
    // straddling two pixels, and an empty file gives false.
    for (size_t i = 0; i + 2 < pixels.size(); i += 3)
        if (pixels.compare(i, 3, wanted) == 0) return true;
    return false;
}

} // namespace testsupport
