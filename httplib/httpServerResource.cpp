/*
 * Builds the records that say how a path is answered, keeps them in a table keyed by path, and
 * makes the complete 200 and 404 response texts. Each factory fills only the fields its kind uses
 * and leaves the others at their defaults. Table calls take one lock and pass records by value, so
 * a caller keeps its copy while another thread changes the table.
 */
#include "httplib/httpServerResource.h"

#include "base/utf8.h"

httpServer_Resource httpServer_Resource::application(int userData) {
    httpServer_Resource r;
    r.m_kind = resourceApplication;
    r.m_userData = userData;
    return r;
}

httpServer_Resource httpServer_Resource::handler(httpServer_RequestHandler handler, int userData) {
    httpServer_Resource r;
    r.m_kind = resourceHandler;
    r.m_requestHandler = handler;
    r.m_userData = userData;
    return r;
}

httpServer_Resource httpServer_Resource::file(const std::string& contentType, const std::string& filePath) {
    httpServer_Resource r;
    r.m_kind = resourceFile;
    r.m_contentType = contentType;
    // For this kind m_content holds the path of the file, not its bytes; m_kind tells the two uses
    // apart.
    r.m_content = filePath;
    return r;
}

httpServer_Resource httpServer_Resource::content(const std::string& contentType, const std::string& content) {
    httpServer_Resource r;
    r.m_kind = resourceContent;
    r.m_contentType = contentType;
    r.m_content = content;
    return r;
}

httpServer_Resource httpServer_Resource::socket(httpServer_SocketHandler handler, int userData) {
    httpServer_Resource r;
    r.m_kind = resourceSocket;
    r.m_socketHandler = handler;
    r.m_userData = userData;
    return r;
}

// Matches the whole path exactly. A miss gives a default-constructed record, not
// m_defaultResource, which has to be fetched through getDefault.
httpServer_Resource httpServer_ResourceTable::lookup(const std::string& path) {
    scopedLock l(m_tableLock);
    const std::map<std::string, httpServer_Resource>::const_iterator i = m_resources.find(path);
    // The copy is made before l releases the lock, so a concurrent erase cannot invalidate
    // i->second.
    return i == m_resources.end() ? httpServer_Resource() : i->second;
}

void httpServer_ResourceTable::setResource(const std::string& path, const httpServer_Resource& resource) {
    scopedLock l(m_tableLock);
    m_resources[path] = resource;
}

void httpServer_ResourceTable::removeResource(const std::string& path) {
    scopedLock l(m_tableLock);
    // Erasing a path that has no entry does nothing.
    m_resources.erase(path);
}

httpServer_Resource httpServer_ResourceTable::getDefault() {
    scopedLock l(m_tableLock);
    return m_defaultResource;
}

void httpServer_ResourceTable::setDefault(const httpServer_Resource& resource) {
    scopedLock l(m_tableLock);
    m_defaultResource = resource;
}

std::string httpServer_okResponse(const std::string& contentType, const char* data, size_t size) {
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type:" + contentType + "\r\nContent-Length:" +
                           tos(static_cast<unsigned long>(size)) + "\r\n\r\n";
    // Appending by size keeps NULs in the body and matches the length sent: "hi" with size 2 gives
    // Content-Length:2.
    response.append(data, size);
    return response;
}

const std::string& httpServer_notFoundPage() {
    // Built once, on the first call, so the returned reference stays valid between calls.
    static const std::string page =
        "<HTML><HEAD><title>Not Found</title></HEAD><BODY>Resource Not Found (Kobrin)</BODY></HTML>";
    return page;
}

const std::string& httpServer_notFoundResponse() {
    // The length is computed from the page, so an edit to its text keeps the header right.
    static const std::string response = "HTTP/1.0 404 Resource Not Found\r\nContent-Type:text/html\r\nContent-Length:" +
                                        tos(static_cast<unsigned long>(httpServer_notFoundPage().size())) +
                                        "\r\n\r\n" + httpServer_notFoundPage();
    return response;
}
