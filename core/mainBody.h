// The server's main body: one object per service run, on the main thread, from
// after the command line was applied and the logger started until shutdown. It
// starts the network threads, listening sockets, relays and directory clients, and
// stops them again in order.
#pragma once

class stdServiceBase;

class tw_relx2_service {
public:
    // 0 after a stop by signal, -2 after a failure whose exception carried a
    // message, -1 after any other failure. May move logging to a newly chosen log
    // file through service.loggerStartup.
    int main(stdServiceBase& service);
};
