// yp2: the client of directory protocol version 2: small XML documents POSTed to
// yppath (add, update, remove), answered by XML documents. Each registration is
// one entry of the server map under an int key that the stream keeps as its
// handle; the entry's state says where the registration stands (new, addition
// pending, listed, failed, removal waiting for the addition's answer). One
// instance, made by the main body and run on a network thread; its constructor
// makes it the one the static entry points reach. The entry points may be called
// from any thread (the stream store calls them under a stream's lock) and only
// queue requests; the answers arrive on the network thread. The admin interface's
// authorisation-hash actions (create, check, update, remove) are forms POSTed to
// their own paths; their answers wait in a result store under the key the admin
// page chose, until the page reads them. Lock order: the singleton lock, the entry
// lock, the queue mutex.
#pragma once

#include "base/sync.h"
#include "base/url.h"
#include "base/utf8.h"
#include "core/directoryHooks.h"
#include "directory/webClient.h"

#include <ctime>
#include <map>

class xmlNode;

class yp2 : public webClient {
public:
    typedef ypStationInfo stationInfo;

    // Entry states.
    enum entryState { fresh = 0, addPending = 1, listed = 2, failed = 3, removeAfterAdd = 4 };

    struct serverMapEntry {
        stationInfo station;
        int state = fresh;
        int previousState = fresh;
        int count = 0; // for debug lines: additions sent, and reports that found the state changed
        utf8 serverId;
        utf8 authhash;
        int key = 0;
        time_t lastAdd = 0;
        // A removal of the listed station is on its way; the entry waits for its answer.
        bool removing = false;
    };

    typedef ::authHashActionResult authHashActionResult;

    // Request codes; the authorisation-hash actions are 3 to 6 (authHashCommand).
    enum command { addCommand = 0, removeCommand = 1, updateCommand = 2 };

    // What an action whose attempts are used up reads as.
    static const int unreachableCode = 504;
    static const char* const unreachableText;

    yp2();
    ~yp2() override;
    utf8 name() const override { return "yp2"; }

    // {the key the stream keeps (0: none), whether an addition was queued}. key 0 asks
    // for a new one.
    static yp2AddResult add(int key, const utf8& authhash, int streamID, int bitrate, const uri& streamAddress,
                            int maxListeners, const utf8& mimeType, const utf8& relayUrl, const utf8& sourceText);
    // {seconds until the next report, whether a report was queued}.
    static yp2UpdateResult update(int key, const utf8& authhash, int listeners, int averageListenTime, int newSessions,
                                  int connects, const utf8& metadata, const utf8& sourceText);
    static void remove(int key, const utf8& authhash);
    // The entry's state, 0 without one; in state 2 station is filled in.
    static int getState(int key, stationInfo& station);
    static int pendingRequests();

    // Queues an authorisation-hash action: fields POSTed as a form to path, its
    // result pending under key (a decimal text read as atoi reads it; one that does
    // not fit an int is refused) for streamID. Nothing happens without an instance,
    // for an empty key or empty fields, or when another stream's result is held
    // under the key; an earlier result of the same stream is replaced.
    static void runAuthHashAction(const utf8& key, int streamID, int command, const utf8& path,
                                  const utf8Map& fields);
    // The stream's result under key, copied out (and erased with erase); false when
    // there is no instance or the stream holds none under the key.
    static bool getAuthHashActionResult(const utf8& key, int streamID, authHashActionResult& result, bool erase);

    // The documents, exactly as they are sent.
    static utf8 addDocument(const utf8& authhash, int streamID, int bitrate, const uri& streamAddress, int maxListeners,
                            const utf8& mimeType, const utf8& relayUrl, const utf8& sourceText);
    // metadata goes in unchanged, and only when it is a well-formed fragment.
    static utf8 updateDocument(const utf8& serverId, const utf8& authhash, int listeners, int averageListenTime,
                               int newSessions, int connects, const utf8& metadata, const utf8& sourceText);
    static utf8 removeDocument(const utf8& serverId, const utf8& authhash);

protected:
    void gotResponse(const request& r, const response& answer) override;
    void gotFailure(const request& r) override;

private:
    // Under the entry lock.
    yp2AddResult pvt_add(int key, const utf8& authhash, int streamID, int bitrate, const uri& streamAddress,
                         int maxListeners, const utf8& mimeType, const utf8& relayUrl, const utf8& sourceText);
    yp2UpdateResult pvt_update(int key, const utf8& authhash, int listeners, int averageListenTime, int newSessions,
                               int connects, const utf8& metadata, const utf8& sourceText);
    void pvt_remove(int key, const utf8& authhash);
    serverMapEntry& pvt_entry(int key);
    void pvt_queue(int key, command c, const utf8& document);
    int pvt_nextKey();
    void response_add(const request& r, const response& answer);
    void response_update(const request& r, const response& answer);
    void response_remove(const request& r, const response& answer);
    void pvt_runAuthHashAction(int key, int streamID, int command, const utf8& path, const utf8Map& fields);

    QEV_namespace::mutex m_entryLock; // guards everything below
    int m_nextKey = 1;
    int m_retryPause = -1; // yptimeout as first read
    std::map<int, serverMapEntry> m_serverMap;
    std::map<int, authHashActionResult> m_authHashResults;
};
