// Start-up unit of the tw_relx2 executable: registers the implementations of the
// later folders into the hooks of the earlier ones, then hands the command line to
// the process entry, whose result is the exit status.
#include "core/handlerHooks.h"
#include "core/processEntry.h"
#include "core/storeHooks.h"
#include "directory/directoryRegistration.h"
#include "listeners/protocol_RTMPClient.h"
#include "sources/marlowindSource.h"
#include "sources/pelt2Source.h"
#include "sources/relay.h"
#include "streams/storeRegistration.h"
#include "streams/streamData.h"
#include "web/httpStyle.h"

#include <utility>

namespace {

void registerStreamStore() {
    streamStoreHooks& store = streamStore();
    store.killAllStreams = &streamData::killAllStreams;
    store.totalStreams = &streamData::totalStreams;
}

void registerHandlers() {
    handlerFactories& h = handlers();
    h.marlowindSource = [](ownedSocket socket, const utf8& host, const utf8& address, int port,
                           const utf8& passwordLine) -> runnable* {
        return new protocol_marlowindSource(std::move(socket), host, address, port, passwordLine);
    };
    h.pelt2Source = [](ownedSocket socket, const utf8& host, const utf8& address, int port, const uint8_t* frame,
                       size_t length, bool version20) -> runnable* {
        return new protocol_pelt2Source(std::move(socket), host, address, port, frame, length, version20);
    };
    h.relay = [](const streamConfig& config) -> runnable* { return new protocol_relay(config); };
    h.httpStyle = &createHttpStyle;
    h.rtmpClient = &createRtmpClient;
}

} // namespace

int main(int argc, char** argv) {
    registerStreamStore();
    registerStreamStoreHooks();
    registerHandlers();
    registerDirectoryClients();
    argumentList args;
    for (int i = 1; i < argc; ++i) args.push_back(utf8(argv[i]));
    return run_dispatch(args);
}
