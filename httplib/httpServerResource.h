// What the HTTP server answers for a request path: httpServer_Resource, a plain
// value copied whole, and httpServer_ResourceTable, a listener's paths with their
// resources and the default for any other path. The table takes its own lock for
// every operation and hands out copies, so application threads may change it while
// the runner thread answers from it. Also the response texts every answer shares.
#pragma once

#include "base/socketOps.h"
#include "base/sync.h"
#include "httplib/refCount.h"

#include <cstddef>
#include <map>
#include <string>

class httpServer_RequestEntry;

// Called on the runner thread: true when the entry's response is ready (false asks
// to be called again at once); the socket handler owns the socket from then on.
typedef bool (*httpServer_RequestHandler)(refPtr<httpServer_RequestEntry>);
typedef void (*httpServer_SocketHandler)(refPtr<httpServer_RequestEntry>, socketOps::tSOCKET);

class httpServer_Resource {
public:
    enum kind {
        resourceNone = 0,        // the Not Found response
        resourceApplication = 1, // queued for an application thread, which responds
        resourceHandler = 2,     // m_requestHandler on the runner thread
        resourceFile = 3,        // the file at m_content
        resourceContent = 4,     // m_content itself
        resourceSocket = 5       // the socket goes to m_socketHandler
    };

    httpServer_Resource() {}
    static httpServer_Resource application(int userData);
    static httpServer_Resource handler(httpServer_RequestHandler handler, int userData);
    static httpServer_Resource file(const std::string& contentType, const std::string& filePath);
    static httpServer_Resource content(const std::string& contentType, const std::string& content);
    static httpServer_Resource socket(httpServer_SocketHandler handler, int userData);

    int m_kind = resourceNone;
    httpServer_RequestHandler m_requestHandler = nullptr;
    httpServer_SocketHandler m_socketHandler = nullptr;
    std::string m_contentType;
    std::string m_content; // the body, or the file path
    int m_userData = 0;    // copied into the request entry before it is answered
};

class httpServer_ResourceTable {
public:
    // A copy of the path's resource (exact bytes, no prefix), else the empty one.
    httpServer_Resource lookup(const std::string& path);
    void setResource(const std::string& path, const httpServer_Resource& resource);
    void removeResource(const std::string& path);
    httpServer_Resource getDefault();
    void setDefault(const httpServer_Resource& resource);

private:
    QEV_namespace::mutex m_tableLock;
    std::map<std::string, httpServer_Resource> m_resources;
    httpServer_Resource m_defaultResource;
};

// "HTTP/1.1 200 OK" with the type, the length and the bytes; no other header.
std::string httpServer_okResponse(const std::string& contentType, const char* data, size_t size);
// The 90-byte page, and the whole "HTTP/1.0 404 Resource Not Found" response.
const std::string& httpServer_notFoundPage();
const std::string& httpServer_notFoundResponse();
