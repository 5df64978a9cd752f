// Changing the configuration at run time and writing it back: setOption, the
// rewriter and the streamauthhash updater.
#include "config/config.h"

#include "base/file.h"
#include "base/atomicFile.h"
#include "config/configLine.h"
#include "config/readingFiles.h"

#include <climits>
#include <set>

namespace {

// Serialises every writer of configuration files, whichever config object asks.
// Taken after the config mutex when both are held.
QEV_namespace::mutex& configFileWriteLock() {
    static QEV_namespace::mutex lock;
    return lock;
}

// A configuration file holds passwords.
const mode_t newConfigFileMode = 0600;

utf8 rewriteFailedText(const utf8& fileName) { return "[CONFIG] Could not rewrite config file `" + fileName + "'"; }

// The line ending of a piece as read, for a line written in its place.
std::string lineEndingOf(const std::string& piece) {
    if (piece.size() >= 2 && piece.compare(piece.size() - 2, 2, "\r\n") == 0) return "\r\n";
    if (!piece.empty() && piece.back() == '\n') return "\n";
    if (!piece.empty() && piece.back() == '\r') return "\r";
    return "\n";
}

} // namespace

void config::setOption(const utf8& rawName, const utf8& value) {
    scopedLock guard(m_lock);
    utf8 name;
    uint32_t index;
    bool indexValid;
    splitOptionName(rawName, name, index, indexValid);
    auto record = m_optionMap.find(name);
    if (record == m_optionMap.end()) throwRuntimeError("Unknown option " + name);
    if (!indexValid) throwRuntimeError("Invalid stream number in option " + name);
    const optionAccessor& option = record->second;
    const uint32_t effectiveIndex = option.flagIndexed ? index : 0;
    const utf8 writtenName = (this->*option.isMulti)() ? name + "_" + tos(effectiveIndex) : name;
    // The rewriter must be able to write the value as one line that reads back the same.
    if (!readsBackAsOneLine(writtenName + "=" + value, eol().size()))
        throwRuntimeError("Invalid value for option " + name);

    const utf8 current = (this->*option.fetch)(effectiveIndex);
    if (option.flagDeferred) {
        // Setting the running value again cancels a change still pending.
        if (value == current)
            m_pendingOptions.erase(name);
        else
            m_pendingOptions[name] = value;
        return;
    }
    if (value == current) return;
    (this->*option.assign)(effectiveIndex, value);
    publishSecrets_unlocked();
    std::set<optionAccessor::hookOp> hooks{option.changeHook};
    for (auto hook : hooks) hook();
}

bool config::buildRewrittenText(std::string& text) const {
    static const std::set<utf8> skipped = {"include", "dstip", "relayserver", "relayport"};
    std::map<utf8, utf8> pending = m_pendingOptions;
    bool ok = true;
    auto writeLine = [&text, &ok](const utf8& name, const utf8& value) {
        const utf8 line = name + "=" + value;
        if (!readsBackAsOneLine(line, eol().size())) ok = false;
        text += line.toStdString() + eol();
    };
    for (const auto& entry : m_optionMap) {
        const utf8& name = entry.first;
        const optionAccessor& option = entry.second;
        if (skipped.count(name) || name == "unique") continue;
        auto p = pending.find(name);
        if (p != pending.end()) {
            writeLine(name, p->second);
            pending.erase(p);
        } else if ((this->*option.isMulti)()) {
            // Only the streams that were given: default lines would override the
            // global options when the file is read back.
            for (uint32_t index : (this->*option.givenIndexes)())
                if (index != 0) writeLine(name + "_" + tos(index), (this->*option.fetch)(index));
        } else {
            writeLine(name, (this->*option.fetch)(0));
        }
    }
    for (const auto& p : pending)
        if (!skipped.count(p.first)) writeLine(p.first, p.second);
    // Last, so that reading the file back substitutes no "$" that a stored path holds.
    writeLine("unique", m_unique.value());
    return ok;
}

bool config::rewriteConfigFile() {
    QEV_logger::log(QEV_logger::infoMessage("[CONFIG] Rewriting config file"));
    scopedLock guard(m_lock);
    std::string text;
    bool ok = buildRewrittenText(text);
    if (ok) {
        scopedLock writeGuard(configFileWriteLock());
        ok = writeFileAtomically(m_configFile, text, newConfigFileMode);
    }
    if (!ok) QEV_logger::log(QEV_logger::errorMessage(rewriteFailedText(m_configFile)));
    return ok;
}

bool config::updateStreamAuthHash(unsigned streamID, const utf8& fileName, const utf8& hash, bool replace,
                                  bool& found, bool topLevel) {
    // The line must read back whole with either line ending: a line break or an
    // over-long hash would add or split option lines.
    const bool validId = streamID >= 1 && streamID <= INT_MAX;
    if (!validId || (replace && !readsBackAsOneLine("streamauthhash_" + tos(streamID) + "=" + hash, 2))) {
        QEV_logger::log(QEV_logger::errorMessage("[CONFIG] Not updating the authhash of stream config# " +
                                                 tos(streamID) + ": invalid stream id or authhash"));
        return false;
    }
    scopedLock writeGuard(configFileWriteLock());
    readingFiles reading;
    return updateAuthHashIn(streamID, fileName, hash, replace, found, topLevel, reading);
}

bool config::updateAuthHashIn(uint32_t streamID, const utf8& fileName, const utf8& hash, bool replace, bool& found,
                              bool topLevel, readingFiles& reading) {
    const utf8 backupFailed = "[CONFIG] Could not backup original file `" + fileName + "'";
    FILE* f = openFile(fileName, "rb");
    std::string original;
    if (!f) {
        QEV_logger::log(QEV_logger::errorMessage(backupFailed));
        return false;
    }
    const bool readOk = readStream(f, original);
    readingFiles::scope current(reading, f);
    fclose(f);
    const mode_t mode = fileModeOr(fileName, newConfigFileMode);
    if (!readOk || !writeFileAtomically(fileName + ".backup", original, mode)) {
        QEV_logger::log(QEV_logger::errorMessage(backupFailed));
        return false;
    }

    std::string updated;
    std::vector<std::string> pieces = splitConfigLines(original);
    for (size_t n = 0; n < pieces.size(); ++n) {
        const std::string& piece = pieces[n];
        configLine line = analyseConfigLine(piece, n == 0);
        const bool known = line.kind == configLine::option && line.indexValid && m_optionMap.count(line.name);
        if (known && line.name == "streamauthhash" && line.index == streamID) {
            found = true;
            if (replace) {
                // Keep a byte-order mark that led the file.
                if (n == 0 && piece.compare(0, 3, "\xEF\xBB\xBF") == 0) updated += "\xEF\xBB\xBF";
                updated += "streamauthhash_" + tos(streamID) + "=" + hash.toStdString() + lineEndingOf(piece);
            }
            continue;
        }
        updated += piece;
        if (known && line.name == "include") {
            for (const std::string& match : globList(line.value.toStdString())) {
                if (reading.contains(utf8(match))) {
                    QEV_logger::log(QEV_logger::warningMessage("[CONFIG] Include of `" + utf8(match) +
                                                               "' skipped on line " +
                                                               tos(static_cast<unsigned long>(n + 1)) +
                                                               " (file is already being read)"));
                    continue;
                }
                updateAuthHashIn(streamID, utf8(match), hash, replace, found, false, reading);
            }
        }
    }
    if (topLevel && replace && !found) {
        if (!updated.empty() && updated.back() != '\n' && updated.back() != '\r') updated += "\n";
        updated += "streamauthhash_" + tos(streamID) + "=" + hash.toStdString();
        found = true;
    }
    if (updated != original && !writeFileAtomically(fileName, updated, mode)) {
        QEV_logger::log(QEV_logger::errorMessage(rewriteFailedText(fileName)));
        return false;
    }
    return true;
}
