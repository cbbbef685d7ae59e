#pragma once
// Test support for the admin API server: apiTestServer runs a real apiServer
// on a loopback port the kernel picks, with a thread that plays the main loop
// (handleWebEvent on every queued request); apiClient speaks HTTP to it over
// loopback and reads XML replies with the project's own reader, so a reply
// that is not well-formed fails the test that asked for it.

#include "admin/apidispatch.h"
#include "admin/apiserver.h"
#include "admin/tests/support/configoverride.h"
#include "admin/tests/support/httppeer.h"
#include "config/config.h"
#include "core/runflag.h"
#include "core/urlutils.h"
#include "core/xmltree.h"
#include "engine/control.h"

#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Test logins: short delays, so the throttle shows without slowing the tests.
inline apiLoginThrottle::limits quickLogins()
{
    apiLoginThrottle::limits l;
    l.firstDelayMs = 200;
    l.maxDelayMs = 800;
    return l;
}

// The parts a test server hands its operations unless the test hands its own:
// the process's options and nothing of a run.
inline apiServices optionsOnly()
{
    apiServices s;
    s.options = &gConfig;
    return s;
}

class apiTestServer {
public:
    explicit apiTestServer(const apiServices& services = optionsOnly(),
                           const apiOperationTable& operations = standardApiOperations(),
                           const apiLoginThrottle::limits& logins = quickLogins(), const vuSocketHandlers& vu = {})
        : server(0, operations, services, settingsFor(logins, vu)), m_mainLoop([this] { run(); })
    {
        std::string address;
        server.listenerAddress(address, port);
    }
    ~apiTestServer()
    {
        m_stop = true;
        server.requestQueueEvent().set();
        m_mainLoop.join();
    }
    apiTestServer(const apiTestServer&) = delete;
    apiTestServer& operator=(const apiTestServer&) = delete;

    // How many handleWebEvent passes reported a restart.
    int restarts() const { return m_restarts; }

    apiServer server;
    int port = 0;
    // The record the control URLs stop this server's stand-in run through.
    serviceFailure failure;

private:
    static apiServer::settings settingsFor(const apiLoginThrottle::limits& logins, const vuSocketHandlers& vu)
    {
        apiServer::settings s;
        s.vu = vu;
        s.address = "127.0.0.1";
        s.runner.m_shutdownTimeout = 2000000;
        s.runner.m_limits = shortLimits();
        s.logins = logins;
        return s;
    }
    void run()
    {
        runParts parts;
        parts.admin = &server;
        parts.failure = &failure;
        while (!m_stop) {
            server.requestQueueEvent().wait();
            if (m_stop) break;
            if (handleWebEvent(parts)) ++m_restarts;
        }
    }

    std::atomic<bool> m_stop{false};
    std::atomic<int> m_restarts{0};
    std::thread m_mainLoop;
};

// One HTTP reply taken apart.
struct apiHttpReply {
    int status = 0; // 0: no reply (closed or timed out)
    std::string head;
    std::string body;

    // The value of the first header line of that name (case as sent), "" when absent.
    std::string header(const std::string& name) const
    {
        const std::string key = "\r\n" + name + ":";
        const size_t at = head.find(key);
        if (at == std::string::npos) return {};
        const size_t start = head.find_first_not_of(' ', at + key.size());
        return head.substr(start, head.find("\r\n", start) - start);
    }
};

inline apiHttpReply parseHttpReply(const std::string& raw)
{
    apiHttpReply r;
    const size_t end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || end == std::string::npos) return r;
    r.status = std::atoi(raw.c_str() + 9);
    r.head = raw.substr(0, end + 2);
    r.body = raw.substr(end + 4);
    return r;
}

// An XML reply read by the project's own reader; throws when it is not well-formed.
inline std::unique_ptr<ovnxml::node> parseApiXml(const std::string& body) { return ovnxml::parseXML(body); }

// The text of the element at path below node (slash-separated), "(none)" when absent.
inline std::string xmlText(const ovnxml::node* n, const std::string& path)
{
    const ovnxml::node* found = n ? ovnxml::findNode(n, path) : nullptr;
    return found ? found->pcdata() : "(none)";
}

inline std::string xmlAttribute(const ovnxml::node* n, const std::string& key)
{
    if (!n) return "(none)";
    const auto it = ovnxml::findAttribute(n, key);
    return it == n->attributes().end() ? "(none)" : it->second;
}

using apiFields = std::vector<std::pair<std::string, std::string>>;

inline std::string formBody(const apiFields& fields)
{
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty()) body += "&";
        body += urlUtils::escapeURI(uniString::utf8(name)) + "=" + urlUtils::escapeURI(uniString::utf8(value));
    }
    return body;
}

class apiClient {
public:
    explicit apiClient(int port, std::string user = "", std::string password = "")
        : m_port(port), m_user(std::move(user)), m_password(std::move(password))
    {
    }
    void setCredentials(const std::string& user, const std::string& password)
    {
        m_user = user;
        m_password = password;
        m_anonymous = false;
    }
    // No authorization header at all.
    void anonymous() { m_anonymous = true; }

    // One request on a new connection; extraHeaders are whole lines with CR LF.
    apiHttpReply request(const std::string& method, const std::string& target, const std::string& body = "",
                         const std::string& extraHeaders = "", int timeoutMs = 10000) const
    {
        testPeer peer(m_port);
        std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) + "\r\n";
        if (!m_anonymous) req += "Authorization: Basic " + basic(m_user, m_password) + "\r\n";
        req += extraHeaders;
        if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        req += "\r\n" + body;
        peer.send(req);
        return parseHttpReply(peer.readResponse(timeoutMs));
    }
    apiHttpReply get(const std::string& target, const std::string& extraHeaders = "") const
    {
        return request("GET", target, "", extraHeaders);
    }
    // A form post to /api with the form content type.
    apiHttpReply post(const apiFields& fields, const std::string& extraHeaders = "") const
    {
        return postRaw(formBody(fields), extraHeaders);
    }
    apiHttpReply postRaw(const std::string& body, const std::string& extraHeaders = "") const
    {
        return request("POST", "/api", body,
                       "Content-Type: application/x-www-form-urlencoded\r\n" + extraHeaders);
    }
    // A 200 text/xml reply read as XML; throws with the reply when it is anything else.
    std::unique_ptr<ovnxml::node> api(const apiFields& fields) const
    {
        const apiHttpReply r = post(fields);
        if (r.status != 200 || r.header("Content-Type") != "text/xml")
            throw std::runtime_error("apiClient: unexpected reply " + r.head + r.body);
        return parseApiXml(r.body);
    }

    static std::string basic(const std::string& user, const std::string& password)
    {
        const std::string plain = user + ":" + password;
        std::string out;
        base64EncodeBytes(plain.data(), plain.size(), out);
        return out;
    }

private:
    int m_port;
    std::string m_user;
    std::string m_password;
    bool m_anonymous = false;
};
