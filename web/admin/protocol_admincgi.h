// protocol_admincgi: answers one request for "/admin.cgi", the password-protected
// administration interface. The front end hands it the connection and a copy of the
// request; it authenticates the request once (adminAccess.h), runs the one handler
// that the mode table picks (modeTable.cpp), sends that handler's answer and ends.
// The log view keeps it alive while it streams the log file. Owned by the network
// thread that runs it; only that thread touches it.
#pragma once

#include "base/utf8.h"
#include "core/handlerSteps.h"
#include "core/httpRequestInfo.h"
#include "core/ownedSocket.h"
#include "core/runnable.h"
#include "web/admin/adminRequest.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

class protocol_admincgi : public runnable {
public:
    protocol_admincgi(ownedSocket socket, const utf8& hostName, int port, const httpRequestInfo& request);
    ~protocol_admincgi() override;
    protocol_admincgi(const protocol_admincgi&) = delete;
    protocol_admincgi& operator=(const protocol_admincgi&) = delete;

    timeSliceResult timeSlice() override { return (this->*m_state)(); }
    utf8 name() const override { return "protocol_admincgi"; }

private:
    typedef timeSliceResult (protocol_admincgi::*state)();
    typedef timeSliceResult (protocol_admincgi::*modeHandler)(const adminRequest&);
    struct modeRow;
    static const modeRow modeTable[];

    timeSliceResult state_ProcessRequest();
    timeSliceResult state_Send();
    timeSliceResult state_Close();
    timeSliceResult state_SendLogPage();
    timeSliceResult state_SendLogChunk();

    // Runs the first row of the mode table whose mode and condition fit, behind its
    // access level, its required parameters and its sid guard (modeTable.cpp).
    timeSliceResult dispatch(const adminRequest& r);

    // Sends text, then ends.
    timeSliceResult sendResponse(const utf8& text);
    // The 401 of a request whose credential does not open what it asks for.
    timeSliceResult refuse();

    // The mode handlers, each in the file of its name in this folder.
    timeSliceResult updateTitle(const adminRequest& r);         // updinfo
    timeSliceResult kickSource(const adminRequest& r);          // kicksrc
    timeSliceResult kickListener(const adminRequest& r);        // kickdst
    timeSliceResult showBanList(const adminRequest& r);         // viewban
    timeSliceResult banListener(const adminRequest& r);         // bandst
    timeSliceResult banAddress(const adminRequest& r);          // banip
    timeSliceResult unbanAddress(const adminRequest& r);        // unbandst
    timeSliceResult showRipList(const adminRequest& r);         // viewrip
    timeSliceResult reserveAddress(const adminRequest& r);      // ripip
    timeSliceResult unreserveAddress(const adminRequest& r);    // unripdst
    timeSliceResult reserveListener(const adminRequest& r);     // ripdst
    timeSliceResult resetPeak(const adminRequest& r);           // resetxml
    timeSliceResult showXml(const adminRequest& r);             // viewxml
    timeSliceResult reloadConfiguration(const adminRequest& r); // reload
    timeSliceResult showLog(const adminRequest& r);             // viewlog
    timeSliceResult showArtwork(const adminRequest& r);         // art
    timeSliceResult pollAuthHash(const adminRequest& r);        // processing
    timeSliceResult queueAuthHash(const adminRequest& r);       // createauthhash, updateauthhash (POST)
    timeSliceResult showAuthHashPage(const adminRequest& r);    // register
    timeSliceResult rotateLogs(const adminRequest& r);          // rotate
    timeSliceResult startRelay(const adminRequest& r);          // startrelay
    timeSliceResult showStatusPage(const adminRequest& r);      // any other request

    ownedSocket m_socket;
    utf8 m_logPrefix; // "[DST <host>:<port>]"
    httpRequestInfo m_request;
    time_t m_lastActivity;
    state m_state;
    state m_nextState;
    outboundBuffer m_send;
    utf8 m_response;

    // The log view (logView.cpp): the file, whether it follows the file's growth,
    // the answer head and the page's end, what one read brings and its escaped text,
    // which stays as it is until it has been sent.
    FILE* m_logFile = nullptr;
    bool m_tailing = false;
    utf8 m_logPageHead;
    utf8 m_logPageTail;
    std::vector<uint8_t> m_readBuffer;
    utf8 m_logChunk;
};
