// The answers of the admin interface's views, each one whole answer (status line,
// headers, body) for protocol_admincgi::sendResponse: the server summary, a stream's
// page, its ban and reserved-IP lists, its pictures and the XML views; and the parts
// of the log view. They copy what they show out of the stream store, the statistics,
// the lists and the configuration through their locked services and give back every
// stream reference they take before they return. Text from peers (addresses, user
// agents, stream values, log lines) is escaped for where it goes. Any thread.
#pragma once

#include "base/utf8.h"

#include <cstddef>
#include <cstdint>

struct streamInfo;

// The head and banner of a stream's admin pages: the logo "Marlowind " + pageName and
// the links to the stream's listeners, log views, ban and reserved-IP lists, and the
// logout to its public page. extraHead goes into the head.
utf8 adminStreamFrame(int streamID, const utf8& pageName, const utf8& extraHead = utf8());

// The summary of every stream with a source (sid 0), and a stream's "Listeners and
// Status" page. With refresh, each is the page that waits five seconds for a reload
// to take effect and then loads itself again.
utf8 adminSummaryPage(bool refresh);
utf8 adminStreamPage(int streamID, bool refresh);

// The ban and reserved-IP lists of the stream (its own list when it has a list file
// of its own, else the server's) with the forms that add entries.
utf8 banListPage(int streamID);
utf8 ripListPage(int streamID);

// The stream's station picture, or with playing the playing song's; an empty body
// when there is none.
utf8 artworkAnswer(int streamID, bool playing);

// The answer of "viewxml" for a page number as received: statistics, listeners (only
// their addresses with ipOnly), song history, metadata or the stream configurations.
utf8 viewXmlAnswer(int streamID, int page, bool ipOnly);

// The authorisation-hash management page of a stream: kind 0 the form that creates
// a hash (pre-filled with the stream's name and URL), 1 the page that shows the
// checked details and updates them under secondId, 2 the removal; tempid names the
// action the page submits or polls first.
utf8 authHashPage(int streamID, int kind, const streamInfo& info, const utf8& tempid, const utf8& secondId);

// The log view: the answer head with the page up to its "<pre>", what closes the
// page, and one read of the log file as the page shows it: zero bytes dropped, the
// rest escaped.
utf8 logViewHead(int streamID, bool tail);
extern const char* const logViewTail;
utf8 logViewText(const uint8_t* bytes, size_t length);
