// Reading configuration files: the line reader with include, "$" substitution and
// the version 1 relay fold, the load around it, and the console chooser.
#include "config/config.h"

#include "base/file.h"
#include "config/configLine.h"
#include "config/readingFiles.h"

#include <iostream>
#include <set>

namespace {

// Function-local sets, so that a load during static initialisation finds them built.
// Options whose values are paths: "$" takes the file's unique text, "\" becomes "/".
bool isPathOption(const utf8& name) {
    static const std::set<utf8> names = {
        "logfile", "introfile", "streamintrofile", "backupfile", "streambackupfile", "banfile",
        "streambanfile", "ripfile", "streamripfile", "include", "w3clog", "streamw3clog",
    };
    return names.count(name) != 0;
}

// Boolean options that also accept yes and no.
bool takesYesNo(const utf8& name) {
    static const std::set<utf8> names = {"w3cenable", "allowrelay", "allowpublicrelay", "riponly"};
    return names.count(name) != 0;
}

// Every "$" replaced; the search goes on after the inserted text, so a substitution
// that itself holds "$" is inserted once.
utf8 substituteDollar(const utf8& value, const utf8& substitution) {
    utf8 result;
    for (unsigned char c : value) {
        if (c == '$')
            result += substitution;
        else
            result.push_back(c);
    }
    return result;
}

} // namespace

// Applies the lines in file order and descends into an include at the point where its line stands,
// so lines after the include are assigned later than the included ones. Only a file that cannot be
// opened gives false; a bad line adds a message and reading goes on. load takes m_lock and resets
// the relay fields before the first call.
bool config::readConfigFile(const utf8& fileName, bool topLevel, readingFiles& reading) {
    // Until a "unique" line is met, "$" is replaced by itself and paths keep it. The variable is
    // local, so an included file starts again from "$" and does not change the text its includer
    // uses.
    utf8 substitution("$");
    FILE* f = openFile(fileName, "rb");
    if (!f) {
        m_loadMessages.push_back("[CONFIG] Could not find `" + fileName +
                                 (topLevel ? "' - will now prompt for a config file to load" : "'"));
        return false;
    }
    std::string content;
    readStream(f, content);
    // Created before fclose because it is given the open stream. It lives until the method
    // returns, so this file stays registered while its includes are read.
    readingFiles::scope current(reading, f);
    fclose(f);

    std::vector<std::string> pieces = splitConfigLines(content);
    for (size_t n = 0; n < pieces.size(); ++n) {
        const std::string lineNumber = tos(static_cast<unsigned long>(n + 1));
        configLine line = analyseConfigLine(pieces[n], n == 0);
        if (line.kind == configLine::ignored) continue;
        if (line.kind == configLine::invalidStatement) {
            m_loadMessages.push_back("[CONFIG] Invalid statement on line " + lineNumber);
            continue;
        }
        auto record = m_optionMap.find(line.name);
        const bool relayServer = line.name == "relayserver";
        const bool relayPort = line.name == "relayport";
        // The two relay names pass without a map record because the branches below consume them.
        // Any name that gets beyond those branches has a record, which the dereference at the end
        // of the loop needs.
        if ((record == m_optionMap.end() && !relayServer && !relayPort) || !line.indexValid) {
            m_loadMessages.push_back("[CONFIG] Invalid item on line " + lineNumber);
            continue;
        }
        utf8 value = line.value;
        if (relayServer) {
            // Only stored here and joined with the port in load, so the two relay lines may come
            // in either order, even from different files of one load.
            m_relayServerV1 = startsWith(value, "http://") ? value : "http://" + value;
            continue;
        }
        if (relayPort) {
            m_relayPortV1 = startsWith(value, ":") ? value : ":" + value;
            continue;
        }
        if (takesYesNo(line.name)) {
            if (equalsIgnoreCase(value, "yes"))
                value = "1";
            else if (equalsIgnoreCase(value, "no"))
                value = "0";
        }
        // Takes effect for path options further down this file; earlier ones have already been
        // substituted. The line still goes on to be assigned like other options.
        if (line.name == "unique") substitution = value;
        if (isPathOption(line.name)) {
            value = substituteDollar(value, substitution);
            toForwardSlashes(value);
        }
        if (line.name == "include") {
            for (const std::string& match : globList(value.toStdString())) {
                // Stops endless recursion when, say, a.conf includes b.conf and b.conf includes
                // a.conf.
                if (reading.contains(utf8(match))) {
                    m_loadMessages.push_back("[CONFIG] Include of `" + utf8(match) + "' skipped on line " +
                                             lineNumber + " (file is already being read)");
                    continue;
                }
                // The result is not needed: a match that cannot be opened has left its own
                // message, and the remaining matches are still read.
                readConfigFile(utf8(match), false, reading);
            }
            continue;
        }
        if (!(this->*record->second.assignFromFile)(line.index, value))
            m_loadMessages.push_back("[CONFIG] Invalid value for " + line.name + " on line " + lineNumber + " of " +
                                     fileName + ": " + value);
    }
    return true;
}

// Reads the whole include tree under m_lock, then settles what depends on more than one line: the
// relay URL and the logging switch. Those steps must follow the read, since an included file may
// supply either part.
bool config::load(const utf8& fileName) {
    scopedLock guard(m_lock);
    m_configFile = fileName;
    m_relayServerV1.clear();
    m_relayPortV1 = ":80";
    readingFiles reading;
    const bool opened = readConfigFile(fileName, true, reading);
    if (!m_relayServerV1.empty() && m_relayServerV1 != "http://")
        m_streamrelayurl.assign(1, m_relayServerV1 + m_relayPortV1);
    if (!m_log.given()) m_log.set(true);
    if (opened) {
        // Once the file was opened, the log file decides: not given turns logging on, while an
        // empty name, "none" or "/dev/null" turns it off, whatever the log option said.
        if (!m_logfile.given()) {
            m_log.set(true);
        } else {
            const utf8 file = m_logfile.value();
            if (file.empty() || equalsIgnoreCase(file, "none") || equalsIgnoreCase(file, "/dev/null"))
                m_log.set(false);
        }
    }
    // Runs after a failed open as well, and while guard still holds m_lock.
    publishSecrets_unlocked();
    return opened;
}

std::vector<utf8> config::parseCommandLine(const std::vector<utf8>& args) {
    if (args.empty()) return std::vector<utf8>();
    load(args[0]);
    return std::vector<utf8>(args.begin() + 1, args.end());
}

// Tests by opening for reading, so a file that exists but cannot be read counts as absent.
bool config::fileExists(const utf8& path) {
    FILE* f = openFile(path, "rb");
    if (!f) return false;
    fclose(f);
    return true;
}

bool config::chooseConfigFile() { return chooseConfigFile(std::cin, QEV_logger::log); }

bool config::chooseConfigFile(std::istream& in, const messagePoster& post) {
    if (daemonMode) return false;
    std::vector<std::string> candidates = globList("./*.ini");
    // The .ini matches come first, so they take the lowest numbers in the list.
    for (const std::string& name : globList("./*.conf")) candidates.push_back(name);
    if (candidates.empty()) {
        post(QEV_logger::errorMessage("[CONFIG] Aborting as no config files (*.conf) could be found."));
        return false;
    }
    auto info = [&post](const utf8& text) { post(QEV_logger::infoMessage(text)); };
    info("");
    info("[CONFIG] Choose one of the detected config file(s) to load or");
    info("[CONFIG] enter `x' to close this instance of the VRAK:");
    info("[CONFIG] Note: Press `Enter' after choosing the config file.");
    if (candidates.size() > 10) info("[CONFIG]       Only the first 10 config files detected will be shown.");
    info("");
    for (size_t i = 0; i < candidates.size() && i < 10; ++i) {
        const std::string& name = candidates[i];
        info("[CONFIG]  [" + tos(static_cast<unsigned long>(i)) + "]  :  " + name.substr(2) +
             (fileExtension(name) == "ini" ? " [v1 config file]" : ""));
    }
    info("");

    std::string word;
    while (true) {
        // At end of input the extraction leaves word as it was; without clearing, an earlier
        // invalid entry would be rejected again forever. Empty therefore means that input has
        // ended.
        word.clear();
        in >> word;
        if (word.empty() || word[0] == 'x') break;
        // Only the first character is examined, hence the limit of ten entries. With four
        // candidates 0 to 3 are accepted, and "12" selects entry 1.
        if (word[0] >= '0' && word[0] <= '9' && static_cast<size_t>(word[0] - '0') < candidates.size()) break;
        info("[CONFIG] You have entered an invalid option. Please enter a number matching the config file required.");
    }
    if (word.empty()) return false;
    if (word[0] == 'x') {
        post(QEV_logger::errorMessage("[CONFIG] Aborting at user request."));
        return false;
    }
    return load(utf8(candidates[static_cast<size_t>(word[0] - '0')]));
}
