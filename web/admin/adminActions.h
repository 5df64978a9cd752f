// What the admin interface's action handlers share with each other and with its
// list pages: which ban and reserved-IP list a stream's entries go in, the changes
// of those lists, and the start of a stream's relay. They work through the locked
// services of the configuration, the lists, the statistics and the stream store,
// so any thread may call.
#pragma once

#include "base/utf8.h"
#include "config/streamConfig.h"

// A stream uses a list of its own when it has a list file of its own, else the
// server's (0): the list its page shows, its links change and a save writes.
int banListOf(int streamID);
int ripListOf(int streamID);

// A ban mask as the forms and links send it, read as atoi reads it; a number that
// does not fit an int is no mask (-1), which the list refuses.
int banMaskOf(const utf8& text);

// The list changes behind the ban and reserved-IP modes, each logged; each returns
// where the browser goes next: the stream's list page, or its status page when the
// list refused the address or the mask (the reason logged as an error). banAdd
// also kicks the listener of the stream whose id kickID names, when not empty.
utf8 banAdd(int streamID, const utf8& address, int mask, const utf8& kickID);
utf8 banRemove(int streamID, const utf8& address, int mask);
utf8 ripAdd(int streamID, const utf8& address);
utf8 ripRemove(int streamID, const utf8& address);

// Kicks the listener of the stream whose id the text names; an id that names no
// listener kicks nobody.
void kickListenerById(int streamID, const utf8& id);

// Schedules the relay of the stream's configuration when it has a relay URL and no
// source feeds the stream; otherwise logs that the relay was not started. A second
// relay would only fight the source, or the relay, that already feeds it.
void startRelayIfIdle(int streamID, const streamConfigMap& configs);
