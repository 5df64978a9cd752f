// Collects what the ban and reserved-IP lists log while an instance lives, each
// record as its type letter, a blank and its text ("W [BAN] Line 2 ...").
#pragma once

#include "base/logger.h"
#include "streams/listFile.h"

#include <mutex>
#include <string>
#include <vector>

class listLogCapture {
public:
    listLogCapture() {
        std::lock_guard<std::mutex> g(lock());
        records().clear();
        listFile::setLogSink(&collect);
    }
    ~listLogCapture() { listFile::setLogSink(nullptr); }

    // The lines logged so far; taking them starts a fresh collection.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(lock());
        std::vector<std::string> out;
        out.swap(records());
        return out;
    }

private:
    static void collect(const QEV_logger::message& m) {
        std::lock_guard<std::mutex> g(lock());
        records().push_back(std::string(1, static_cast<char>(m.type())) + " " +
                            mapGet(m.fields(), "msg", "").toStdString());
    }
    static std::vector<std::string>& records() {
        static std::vector<std::string> r;
        return r;
    }
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
};
