#include "web/fixedAnswers.h"

#include "base/file.h"
#include "base/sync.h"
#include "config/config.h"
#include "web/pageParts.h"

#include <cstdint>
#include <exception>

namespace {

const char plainTextHead[] = "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nConnection:close\r\nContent-Length:";
const char builtInRobots[] = "User-agent:*\r\nDisallow:/";
const char notFoundAnswer[] = "HTTP/1.1 404 Not Found\r\n\r\n";

const char lightStyleSheet[] =
    "a:visited,a:link{color:#2762AE;text-decoration:none;}a:hover{text-decoration:underline;}"
    ".default{color:#636363;}.sd{color:#636363;}.st{color:#DEAC2F;}"
    ".logo{color:#DEAC2F;font-weight:900;font-size:25pt;letter-spacing:-2.5px;}"
    "textarea,input,select,body,pre,table{color:#636363;font-family:arial,helvetica;font-size:9pt;}"
    "textarea,input,select,{background-color:#F0F0F0;border:1px solid #CCCCCC;}"
    ".tsp{background:#4C4C4C;}.thr{background:#F0F0F0;height:20;}"
    ".ent{border-collapse:collapse;border:1px solid #CCCCCC;}.inp{background:#636363;}"
    ".tll{background:#F0F0F0;}.ltv{color:#2762AE;}.tnl{color:#636363;font-weight:bold;text-decoration:none;}"
    ".submit{color:white;background:#2350A5;}";
const char darkStyleSheet[] =
    "a:visited,a:link{color:blue;text-decoration:none;}a:hover{text-decoration:underline;}"
    ".default,.sd,.st{color:white;}.logo{color:red;font-weight:900;font-size:25pt;letter-spacing:-2.5px;}"
    "textarea,input,select,body,pre{color:#eeeeee;background:black;font-family:arial,helvetica;font-size:9pt;}"
    "table{font-size:9pt;}textarea,input,select,.ent{border:1px solid #CCCCCC;}.ent{border-collapse:collapse;}"
    ".inp{background:#000080;}.tll{background:black;}.tsp{background:#000025;}"
    ".thr{background:#DDDDDD;height:20;}.ltv{color:blue;}.tnl{color:black;font-weight:bold;text-decoration:none;}";

// A 16 x 16 icon with a 256-colour palette: a gold disc with a dark centre on a
// transparent ground. 6 bytes of file header, one 16-byte directory entry, then at
// offset 22 the 1384-byte bitmap (info header, palette, pixels, transparency mask).
utf8 makeBuiltInIcon() {
    utf8 b;
    auto put16 = [&b](uint32_t v) {
        b.push_back(static_cast<unsigned char>(v & 0xFF));
        b.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
    };
    auto put32 = [&put16](uint32_t v) {
        put16(v & 0xFFFF);
        put16(v >> 16);
    };
    const uint32_t side = 16, pixels = side * side, maskBytes = side * 4;
    const uint32_t bitmapBytes = 40 + 256 * 4 + pixels + maskBytes;
    put16(0), put16(1), put16(1);
    b.push_back(side), b.push_back(side), b.push_back(0), b.push_back(0); // 0 colours: 256
    put16(1), put16(8), put32(bitmapBytes), put32(22);
    put32(40), put32(side), put32(side * 2), put16(1), put16(8), put32(0), put32(pixels + maskBytes);
    put32(0), put32(0), put32(0), put32(0);
    const uint32_t palette[] = {0x000000, 0xDEAC2F, 0x4C4C4C}; // RGB
    for (uint32_t i = 0; i < 256; ++i) put32(i < 3 ? palette[i] : 0); // stored as B, G, R, 0
    auto colourAt = [](int x, int y) {
        const int dx = 2 * x - 15, dy = 2 * y - 15, d = dx * dx + dy * dy; // twice the distance from the centre
        return d > 15 * 15 ? 0 : d > 6 * 6 ? 1 : 2;
    };
    for (int y = side - 1; y >= 0; --y) // bottom row first
        for (int x = 0; x < static_cast<int>(side); ++x) b.push_back(static_cast<unsigned char>(colourAt(x, y)));
    for (int y = side - 1; y >= 0; --y) {
        uint32_t row = 0; // a set bit is a transparent pixel, the first pixel in the top bit
        for (int x = 0; x < static_cast<int>(side); ++x)
            if (colourAt(x, y) == 0) row |= 0x8000u >> x;
        b.push_back(static_cast<unsigned char>(row >> 8)), b.push_back(static_cast<unsigned char>(row & 0xFF));
        b.push_back(0), b.push_back(0);
    }
    return b;
}

const utf8& builtInIcon() {
    static const utf8 icon = makeBuiltInIcon();
    return icon;
}

utf8 iconHeader(size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Type:" + gOptions.faviconfilemimetype() +
           "\r\nConnection:close\r\nContent-Length:" + tos(length) + "\r\n\r\n";
}

utf8 robotsHeader(size_t length) { return plainTextHead + tos(length) + "\r\n\r\n"; }

struct cachedFile {
    utf8 header, body;
};

// Never destroyed: network threads may still answer during static destruction.
struct fileCaches {
    QEV_namespace::mutex lock;
    cachedFile robots, icon;
    bool styleSheetRead = false;
    utf8 styleSheet;
};

fileCaches& caches() {
    static fileCaches* c = new fileCaches;
    return *c;
}

// The whole file, or nothing when it cannot be read.
utf8 fileBytes(const utf8& name) {
    try {
        return utf8(readWholeFile(name.toStdString()));
    } catch (const std::exception&) {
        return utf8();
    }
}

utf8 upToFirstZero(const utf8& text) { return text.substr(0, text.find('\0')); }

// The answer of a file kept in its cache, read when the cache is empty; empty while
// the file gives nothing. The header counts the bytes really read, which a file
// that changes meanwhile cannot make disagree with the body.
utf8 cachedFileAnswer(const utf8& name, cachedFile fileCaches::*which, utf8 (*headerFor)(size_t)) {
    if (name.empty()) return utf8();
    fileCaches& c = caches();
    scopedLock l(c.lock);
    cachedFile& file = c.*which;
    if (file.body.empty()) {
        file.body = fileBytes(name);
        file.header = headerFor(file.body.size());
    }
    return file.body.empty() ? utf8() : file.header + file.body;
}

} // namespace

utf8 robotsAnswer() {
    const utf8 cached = cachedFileAnswer(gOptions.robotstxtfile(), &fileCaches::robots, robotsHeader);
    return cached.empty() ? robotsHeader(sizeof(builtInRobots) - 1) + builtInRobots : cached;
}

utf8 iconAnswer() {
    const utf8 cached = cachedFileAnswer(gOptions.faviconfile(), &fileCaches::icon, iconHeader);
    return cached.empty() ? iconHeader(builtInIcon().size()) + builtInIcon() : cached;
}

utf8 styleSheetAnswer() {
    const utf8 choice = gOptions.admincssfile();
    utf8 body;
    if (choice == "v2") {
        body = lightStyleSheet;
    } else if (choice == "v1") {
        body = darkStyleSheet;
    } else {
        fileCaches& c = caches();
        scopedLock l(c.lock);
        if (!c.styleSheetRead) {
            c.styleSheet = upToFirstZero(fileBytes(choice));
            if (c.styleSheet.empty()) c.styleSheet = lightStyleSheet;
            c.styleSheetRead = true;
        }
        body = c.styleSheet;
    }
    return contentAnswer("text/css", body);
}

utf8 crossdomainAnswer() {
    const utf8 policy = upToFirstZero(fileBytes(gOptions.flashpolicyfile()));
    return policy.empty() ? utf8(notFoundAnswer) : xmlAnswer(policy);
}
