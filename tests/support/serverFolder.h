// Test helper for end-to-end tests: a temporary working folder for one run of the
// real server, with a configuration (tw.conf) that keeps everything the server
// writes inside the folder (log, W3C log, ban and reserved-IP files), sets both
// passwords and listens on 127.0.0.1 only, on two ports found free at run time;
// and the start of the server on it, waiting until it listens. One test thread
// uses each object.
#pragma once

#include "tests/support/serverProcess.h"
#include "tests/support/tempdir.h"

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// Two consecutive ports free on 127.0.0.1 a moment ago, below the range the kernel
// gives clients; returns the lower one.
int freePortPair();
// Waits until a socket of this machine listens on the TCP port (any address).
bool waitForListening(int port, int timeoutMs = 10000);

class serverFolder {
public:
    // extraLines come after the standard lines, so they may override them (a
    // later line of an option replaces an earlier one).
    explicit serverFolder(const std::string& extraLines = "screenlog=0\n");

    const std::string& path() const { return m_dir.path(); }
    const std::string& conf() const { return m_conf; }
    std::string logFile() const { return m_dir.file("tw.log"); }
    std::string file(const std::string& name) const { return m_dir.file(name); }
    std::string write(const std::string& name, const std::string& text) const { return m_dir.write(name, text); }
    // portbase; port() + 1 takes legacy sources.
    int port() const { return m_port; }

    // Writes tw.conf again with two newly found free ports.
    void pickNewPorts();
    // Starts the server with args (the configuration file alone when empty) in the
    // folder and waits until it listens on both ports. When a port was taken
    // between the choice and the start, tries again with new ports. Null when the
    // server did not come up; the reason is then in the log file.
    std::unique_ptr<serverProcess> start(const std::vector<std::string>& args = {}, int timeoutMs = 10000);

private:
    void writeConf();

    tempDir m_dir;
    std::string m_extra;
    std::string m_conf;
    int m_port = 0;
};

// A configuration line "<name>=1" for each of the server's debug options.
std::string everyDebugOption();

// Stops a server started by a test with SIGTERM and expects it to end cleanly
// (status 0) within ten seconds.
void stopServer(serverProcess& server);
// Whether xmllint --noout accepts the document, written into the folder; expects it
// to say nothing.
bool xmllintAccepts(const std::string& xmllint, const serverFolder& folder, const std::string& document);

} // namespace testsupport
