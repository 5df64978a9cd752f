/*
 * Supplies the handler factories used until others are registered, and hands new runnables to the
 * network threads. Each stub that is given a connection moves its socket into a stubRunnable, and
 * handlers keeps the single table that callers go through. scheduleRelay takes the relay factory
 * from that table and passes its product to scheduleOrDelete, so a registered factory takes effect
 * without a change here.
 */
#include "core/handlerHooks.h"

#include "base/logger.h"
#include "config/config.h"
#include "core/socketIo.h"
#include "core/stubRunnable.h"
#include "core/threadedRunner.h"

namespace {

const size_t maxInitialPeltData = 16384;

runnable* stubRtmpClient(ownedSocket socket, const utf8&, const utf8&, int, uint8_t) {
    return new stubRunnable("protocol_RTMPClient", std::move(socket));
}

runnable* stubPelt2Source(ownedSocket socket, const utf8&, const utf8& address, int port, const uint8_t*,
                          size_t length, bool version20) {
    if (gOptions.pelt2sourcedebug()) QEV_logger::log(QEV_logger::debugMessage("protocol_pelt2Source"));
    const utf8 prefix = srcLogPrefix(address, port);
    QEV_logger::log(QEV_logger::infoMessage(prefix + " " + (version20 ? "Peltonic" : "Marlowind 2") +
                                            " source connection."));
    // A length of 16384 still passes; 16385 raises. The socket is held by value and has not been
    // moved on yet, so unwinding closes it.
    if (length > maxInitialPeltData)
        throwRuntimeError("protocol_pelt2Source Initial data packet too large (" +
                          tos(static_cast<unsigned long>(length)) + ")");
    return new stubRunnable("protocol_pelt2Source", std::move(socket));
}

runnable* stubHttpStyle(ownedSocket socket, const utf8&, const utf8&, int, const utf8&, int, bool, time_t) {
    return new stubRunnable("protocol_HTTPStyle", std::move(socket));
}

runnable* stubMarlowindSource(ownedSocket socket, const utf8&, const utf8& address, int port, const utf8&) {
    QEV_logger::log(QEV_logger::infoMessage(srcLogPrefixSid(address, port, 1) + " Marlowind 1 source connection."));
    return new stubRunnable("protocol_marlowindSource", std::move(socket));
}

runnable* stubRelay(const streamConfig&) {
    if (gOptions.relaydebug()) QEV_logger::log(QEV_logger::debugMessage("protocol_relay"));
    return new stubRunnable("protocol_relay");
}

} // namespace

handlerFactories stubHandlers() {
    handlerFactories f;
    f.rtmpClient = &stubRtmpClient;
    f.pelt2Source = &stubPelt2Source;
    f.httpStyle = &stubHttpStyle;
    f.marlowindSource = &stubMarlowindSource;
    f.relay = &stubRelay;
    return f;
}

handlerFactories& handlers() {
    static handlerFactories table = stubHandlers();
    return table;
}

void scheduleOrDelete(runnable* r) {
    // Once schedule returns true the runnable is no longer ours and must not be touched; only a
    // refusal leaves it here to delete.
    if (!threadedRunner::schedule(r)) delete r;
}

void scheduleRelay(const streamConfig& config) { scheduleOrDelete(handlers().relay(config)); }
