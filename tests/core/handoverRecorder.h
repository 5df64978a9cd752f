// Test helper for the core tests of protocol detection: handler factories that
// record every hand-over (which handler, with what, and the socket itself) instead
// of creating a handler, installed for the life of the object and the previous
// factories put back afterwards. The factories may run on any thread.
#pragma once

#include "core/handlerHooks.h"
#include "core/stubRunnable.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

struct handover {
    std::string handler; // the real handler's class name
    std::string host;
    std::string address;
    int port = 0;
    std::string bytes; // the first byte, the frame or the stripped line
    int mask = -1;     // HTTP only
    bool flag = false; // POST for HTTP, version 2.0 for Peltonic
    time_t firstByte = 0; // HTTP only
    std::shared_ptr<ownedSocket> socket;
};

class handoverRecorder {
public:
    handoverRecorder() : m_saved(handlers()) {
        current() = this;
        handlerFactories& h = handlers();
        h.rtmpClient = &rtmp;
        h.pelt2Source = &pelt;
        h.httpStyle = &http;
        h.marlowindSource = &source;
    }
    ~handoverRecorder() {
        handlers() = m_saved;
        current() = nullptr;
    }
    handoverRecorder(const handoverRecorder&) = delete;
    handoverRecorder& operator=(const handoverRecorder&) = delete;

    std::vector<handover> taken() {
        std::lock_guard<std::mutex> l(m_lock);
        return m_taken;
    }
    // How many so far, copying nothing: safe while the process has no descriptor to
    // spare (the sanitizers' checks of a copied shared_ptr need one).
    size_t count() {
        std::lock_guard<std::mutex> l(m_lock);
        return m_taken.size();
    }
    bool waitFor(size_t count, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> l(m_lock);
        return m_changed.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return m_taken.size() >= count; });
    }

private:
    static handoverRecorder*& current() {
        static handoverRecorder* r = nullptr;
        return r;
    }

    static runnable* record(handover h, ownedSocket socket) {
        h.socket = std::make_shared<ownedSocket>(std::move(socket));
        handoverRecorder* r = current();
        std::lock_guard<std::mutex> l(r->m_lock);
        r->m_taken.push_back(std::move(h));
        r->m_changed.notify_all();
        return new stubRunnable("recorded");
    }
    static handover base(const char* name, const utf8& host, const utf8& address, int port) {
        handover h;
        h.handler = name;
        h.host = host.toStdString();
        h.address = address.toStdString();
        h.port = port;
        return h;
    }
    static runnable* rtmp(ownedSocket s, const utf8& host, const utf8& address, int port, uint8_t first) {
        handover h = base("protocol_RTMPClient", host, address, port);
        h.bytes.assign(1, static_cast<char>(first));
        return record(std::move(h), std::move(s));
    }
    static runnable* pelt(ownedSocket s, const utf8& host, const utf8& address, int port, const uint8_t* frame,
                          size_t length, bool version20) {
        handover h = base("protocol_pelt2Source", host, address, port);
        h.bytes.assign(reinterpret_cast<const char*>(frame), length);
        h.flag = version20;
        return record(std::move(h), std::move(s));
    }
    static runnable* http(ownedSocket s, const utf8& host, const utf8& address, int port, const utf8& line,
                          int mask, bool post, time_t firstByte) {
        handover h = base("protocol_HTTPStyle", host, address, port);
        h.bytes = line.toStdString();
        h.mask = mask;
        h.flag = post;
        h.firstByte = firstByte;
        return record(std::move(h), std::move(s));
    }
    static runnable* source(ownedSocket s, const utf8& host, const utf8& address, int port, const utf8& line) {
        handover h = base("protocol_marlowindSource", host, address, port);
        h.bytes = line.toStdString();
        return record(std::move(h), std::move(s));
    }

    handlerFactories m_saved;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<handover> m_taken;
};

} // namespace testsupport
