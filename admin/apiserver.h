#pragma once
// The admin HTTP server: one HTTP server runner with its thread and one
// listener on the admin port with the admin URL table. The control URLs, /api
// among them, are the rows of controlUrls() (engine/control.h): queued for the
// main loop, which checks access (admin/apiauth.h) and serves them. The VU
// streams go to the handlers it is made with (admin/vuhandlers.h) on the HTTP
// server thread;
// /crossdomain.xml is the Flash policy file from disk.
// Made, used and deleted on the main thread.

#include "admin/apiauth.h"
#include "admin/apidispatch.h"
#include "admin/httpserver/runner.h"
#include "admin/vuhandlers.h"
#include "engine/run.h"

#include <string>

// One queued request as the main loop sees it.
class apiControlRequest : public controlRequest {
public:
    explicit apiControlRequest(apiRequestPtr entry) : m_entry(std::move(entry)) {}
    int tag() const override;
    uniString::utf8 queryValue(const std::string& key, const uniString::utf8& defaultValue) const override;
    bool queryHoldsNul() const override;
    void respond(const uniString::utf8& body, const std::string& contentType) override;
    void respondError(const uniString::utf8& text) override;
    bool answered() const override { return m_entry->answered(); }
    const apiRequestPtr& entry() const { return m_entry; }

private:
    apiRequestPtr m_entry;
};

class apiServer : public adminServer {
public:
    struct settings {
        std::string address;                           // empty: every local address
        httpServer_Runner::threadConfig runner;        // shut-down time-out and the HTTP bounds
        apiLoginThrottle::limits logins;
        vuSocketHandlers vu;                           // none: the VU URLs close their socket
    };

    // Throws std::runtime_error "API server startup error. " + the cause when
    // the port cannot be served; no thread is left running then. The table
    // and every part named in services outlive the server.
    apiServer(int port, const apiOperationTable& operations, const apiServices& services, const settings& s);
    apiServer(int port, const apiOperationTable& operations, const apiServices& services);
    // Releases the listener, then stops the runner (open exchanges get up to
    // its shut-down time-out).
    ~apiServer() override;
    apiServer(const apiServer&) = delete;
    apiServer& operator=(const apiServer&) = delete;

    event& requestQueueEvent() override;
    bool requestQueueEmpty() override;
    controlRequestPtr getRequestQueueEntry() override;
    bool authorized(controlRequest& request) override;
    bool dispatchApi(controlRequest& request) override;

    // The address and port the listener is bound to.
    void listenerAddress(std::string& address, int& port) const;
    apiLoginThrottle& logins() { return m_logins; }

private:
    void registerUrls();
    // The options it is handed; throws std::logic_error without them.
    const config& options() const;

    const apiOperationTable& m_operations;
    const apiServices m_services;
    vuSocketHandlers m_vu; // the HTTP thread calls them until m_runner has stopped
    // Destroyed in reverse: the throttle sends its waiting refusals while the
    // runner still serves, then the listener goes, then the runner.
    httpServer_Runner m_runner;
    httpServer_Runner::listenerPtr m_listener;
    apiLoginThrottle m_logins;
    std::string m_boundAddress; // a Host naming it is this host's
};

// The warning for an admin password that is empty or the built-in default;
// empty when the password is one of the operator's own.
std::string apiWeakPasswordWarning(const uniString::utf8& password);
