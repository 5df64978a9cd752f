// The process-wide values the main body sets at start-up for other subsystems: the
// user agent of relay and directory requests, and the server's own address and
// port for playlists and page links. Any thread may read them (each read returns a
// copy under a lock); only the main body writes them.
#pragma once

#include "base/utf8.h"

// "tw_relx2 Peltonic/2.1 Marlowind "
extern const char* const userAgentPrefix;

// userAgentPrefix and the version text once set; empty before.
utf8 userAgent();
// The normalised dstip, else the address the host's own name resolves to; empty
// until set, and when the host name could not be read.
utf8 serverHost();
// portbase; 0 until set.
int serverPort();

void setUserAgent(const utf8& text);
void setServerHost(const utf8& host);
void setServerPort(int port);
