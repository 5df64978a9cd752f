// Fuzz target: the ban and reserved-IP list files. Byte 0 chooses the list; the rest
// is the file. It is loaded, its entries are saved and loaded again, and the entries
// read back must be the entries that were saved, in order. Ban lines without two
// ";" get them added first: the list keeps such lines as they are for good, so the
// target's list would grow with every run (the ordinary tests cover them).
#include "fuzz/support/check.h"
#include "streams/banList.h"
#include "streams/listFile.h"
#include "streams/ripList.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using fuzzsupport::check;

const std::string& folder() {
    static const std::string name = [] {
        char shm[] = "/dev/shm/tw-fuzz-lists.XXXXXX";
        char tmp[] = "/tmp/tw-fuzz-lists.XXXXXX";
        const char* made = mkdtemp(shm);
        if (!made) made = mkdtemp(tmp);
        check(made != nullptr, "no temporary folder");
        listFile::setLogSink([](const QEV_logger::message&) {});
        return std::string(made);
    }();
    return name;
}

void writeFile(const std::string& name, const std::string& text) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string withTwoSeparators(const std::string& text) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        size_t first = line.find(';');
        if (first == std::string::npos || line.find(';', first + 1) == std::string::npos) line += ";;";
        out += line;
        if (end < text.size()) out += "\n";
        start = end + 1;
    }
    return out;
}

struct banText {
    std::string ip, comment;
    int mask;
    bool operator==(const banText& o) const { return ip == o.ip && comment == o.comment && mask == o.mask; }
};

std::vector<banText> banEntries() {
    std::vector<banEntry> entries;
    banList::getEntries(entries, 0);
    std::vector<banText> out;
    for (const banEntry& e : entries) out.push_back({e.ip.toStdString(), e.comment.toStdString(), e.mask});
    return out;
}

std::vector<std::string> ripEntries() {
    std::vector<ripEntry> entries;
    ripList::getEntries(entries, 0);
    std::vector<std::string> out;
    for (const ripEntry& e : entries) out.push_back(e.ip.toStdString());
    return out;
}

void clearLists() {
    while (banList::remove(utf8(), 0, 0, true)) {
    }
    while (ripList::remove(utf8(), 0, true)) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string file = folder() + "/list.txt";
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool ban = (data[0] & 1) == 0;
    if (ban) text = withTwoSeparators(text);
    writeFile(file, text);
    clearLists();
    if (ban) {
        check(banList::load(file, 0), "the ban file did not load");
        const std::vector<banText> loaded = banEntries();
        for (const banText& e : loaded) check(banList::isBanned(e.ip, 0), "an entry that bans nothing");
        check(banList::save(file, 0), "the ban file was not saved");
        clearLists();
        check(banList::load(file, 0), "the saved ban file did not load");
        check(banEntries() == loaded, "the ban entries read back differ");
    } else {
        check(ripList::load(file, 0), "the reserved-IP file did not load");
        const std::vector<std::string> loaded = ripEntries();
        for (const std::string& ip : loaded) check(ripList::isReserved(ip, 0), "an entry that reserves nothing");
        check(ripList::save(file, 0), "the reserved-IP file was not saved");
        clearLists();
        check(ripList::load(file, 0), "the saved reserved-IP file did not load");
        check(ripEntries() == loaded, "the reserved-IP entries read back differ");
    }
    clearLists();
    return 0;
}
