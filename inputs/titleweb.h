#pragma once
// The small HTTP/1.0 server on the DJ port that takes DJ title updates. It
// reads requests with the in-house HTTP server's strict framing and bounds
// (one per connection, closed after the reply), answers registered paths by
// their handlers and everything else from its own status pages. Idle and slow
// peers time out, and at the connection bound the oldest idle one makes room.
// One thread, which sleeps in poll(); handlers run on it.

#include "admin/httpserver/limits.h"
#include "admin/httpserver/runner.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

// The DJ title-update web server as the DJ servers hold it; deleting it stops
// it and joins its threads.
class titleWebServer {
public:
    virtual ~titleWebServer() = default;
    // Registers the DJ title-update handler; -1 when the path is taken.
    virtual int addTitleUpdateHandler(const std::string& path, const std::string& contentType) = 0;
};

class djTitleWebServer : public titleWebServer {
public:
    // The request's query (none without a "?") and the peer's address; writes
    // the body and returns above 0 for success, 0 or less for a 404.
    using handler_t =
        std::function<int(const std::optional<std::string>& query, const std::string& peerAddress, std::string& body)>;

    struct timing {
        int idleTimeoutMs = 10000;    // no byte of a request since the connection opened
        int requestTimeoutMs = 10000; // from the first byte of a request to its end
    };

    // Listens on port (0: one the system picks) on all interfaces. An empty
    // user or password means no authentication. The title-update handler is
    // what addTitleUpdateHandler registers. Throws std::runtime_error when the
    // port cannot be opened.
    djTitleWebServer(uint16_t port, int maxConnections, const std::string& user, const std::string& password,
                     long maxBodySize, handler_t titleUpdate, const timing& t);
    djTitleWebServer(uint16_t port, int maxConnections, const std::string& user, const std::string& password,
                     long maxBodySize, handler_t titleUpdate);
    // Stops the thread, finishing the exchanges under way for at most a second.
    ~djTitleWebServer() override;

    int addTitleUpdateHandler(const std::string& path, const std::string& contentType) override;
    // -1 when the path has a handler already (paths compare exactly).
    int addHandler(const std::string& path, const std::string& contentType, handler_t handler);

    uint16_t port() const { return m_port; }

private:
    struct handlerEntry {
        std::string contentType;
        handler_t handler;
    };

    static bool onRequest(refPtr<httpServer_RequestEntry> request);
    std::string answer(const httpServer_RequestEntry& request) const;
    bool authorized(const httpServer_RequestEntry& request) const;
    std::optional<handlerEntry> findHandler(const std::string& path) const;

    const long m_maxBodySize;
    const handler_t m_titleUpdate;
    std::string m_credentials; // Base64 of user:password; empty: none asked
    mutable OVN_namespace::mutex m_handlersLock; // guards m_handlers
    std::map<std::string, handlerEntry> m_handlers;
    uint16_t m_port = 0;
    httpServer_Runner::listenerPtr m_listener;
    // Last: it goes first, so no request is answered against freed members.
    std::unique_ptr<httpServer_Runner> m_runner;
};
