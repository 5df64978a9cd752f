// Which listener takes a request that the web front end hands over: a table of rows
// tried in order, each with the protocol bits the listening port must have, the text
// the lower-cased user agent must contain (or any agent) and the factory that builds
// the listener with the socket and a copy of the request. A new listener kind is one
// row here and its factory. Read-only data; any thread may call.
#pragma once

#include "base/utf8.h"
#include "core/httpRequestInfo.h"
#include "core/ownedSocket.h"
#include "core/runnable.h"

typedef runnable* (*listenerFactory)(ownedSocket socket, const utf8& hostName, const utf8& address, int port,
                                     const httpRequestInfo& request);

struct listenerRow {
    const char* className; // of the listener the factory builds
    int portBits;          // every one of these bits of the port's protocol mask
    const char* agentPart; // null: any agent
    listenerFactory make;
};

// The first row that the port's mask and the agent fit; null when none does, and the
// connection is then closed without an answer.
const listenerRow* chooseListener(int protocolMask, const utf8& lowerCaseAgent);
