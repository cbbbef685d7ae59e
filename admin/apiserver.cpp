/*
 * Runs the admin listener and adapts it to what the main loop works with. Making the server opens
 * the listener, registers the URLs and notes the bound address, which the access check uses later.
 * A control request waits in the listener's queue until getRequestQueueEntry wraps it; authorized
 * then judges it with the server's login throttle, and dispatchApi runs it against the operation
 * table and services given at construction. dispatchApi makes no access check of its own, so
 * authorized has to come first. VU requests bypass that queue and reach callVuHandler together
 * with their socket.
 */
#include "admin/apiserver.h"

#include "admin/vuhandlers.h"
#include "config/config.h"
#include "core/log.h"
#include "core/socketops.h"
#include "core/xmlescape.h"
#include "engine/control.h"

#include <algorithm>
#include <stdexcept>

namespace {

void closeSocket(int socket)
{
    socketOps::tSOCKET fd = socket;
    socketOps::closeTCPSocket(fd);
}

// A VU URL's handler rides in its action's user data: one of the server's
// own, which outlive its runner.
void callVuHandler(refPtr<httpServer_RequestEntry> request, int socket)
{
    // The user data is the address that registerUrls passed, a member of m_vu. Without a request
    // or a set handler nobody takes the socket over, so it is closed here; otherwise it is the
    // handler's to deal with.
    const auto* handler = request ? static_cast<const vuSocketHandler*>(request->userData()) : nullptr;
    if (handler && *handler)
        (*handler)(request, socket);
    else
        closeSocket(socket);
}

std::runtime_error startupError(const std::exception& e)
{
    return std::runtime_error(std::string("API server startup error. ") + e.what());
}

// Called from the constructor's initialiser list, which the try block in its body does not cover,
// so a failure to open the port is turned into the startup error here.
httpServer_Runner::listenerPtr listenOn(httpServer_Runner& runner, int port, const std::string& address)
{
    try {
        return runner.createListener(port, address, {}, {});
    } catch (const std::exception& e) {
        throw startupError(e);
    }
}

apiServer::settings defaultSettings()
{
    apiServer::settings s;
    return s;
}

} // namespace

// ---- the queued request ----

int apiControlRequest::tag() const { return userDataAsTag(m_entry->userData()); }

uniString::utf8 apiControlRequest::queryValue(const std::string& key, const uniString::utf8& defaultValue) const
{
    return m_entry->requestQuery().keyValue<uniString::utf8>(uniString::utf8(key), defaultValue);
}

// Keys are searched as well as values; a query without entries gives false.
bool apiControlRequest::queryHoldsNul() const
{
    const auto holdsNul = [](const uniString::utf8& text) { return text.find('\0') != uniString::utf8::npos; };
    const urlUtils::urlQuery& query = m_entry->requestQuery();
    return std::any_of(query.begin(), query.end(), [&](const urlUtils::urlQueryEntry& e) {
        return holdsNul(e.getKey()) || holdsNul(e.getValue());
    });
}

void apiControlRequest::respond(const uniString::utf8& body, const std::string& contentType)
{
    m_entry->simpleResponse(body.hideAsString(), contentType);
}

// The text is placed in an HTML page and escaped for it, whereas respond sends its body as it
// stands.
void apiControlRequest::respondError(const uniString::utf8& text)
{
    m_entry->statusResponse("HTTP/1.1 500 Internal Server Error\r\n",
                            "<html><body>" + uniString::xmlEscape(text).hideAsString() + "</body></html>");
}

// ---- the server ----

apiServer::apiServer(int port, const apiOperationTable& operations, const apiServices& services)
    : apiServer(port, operations, services, defaultSettings())
{
}

apiServer::apiServer(int port, const apiOperationTable& operations, const apiServices& services, const settings& s)
    : m_operations(operations), m_services(services), m_vu(s.vu), m_runner(s.runner),
      m_listener(listenOn(m_runner, port, s.address)), m_logins(s.logins)
{
    try {
        registerUrls();
    } catch (const std::exception& e) {
        throw startupError(e);
    }
    // Has to follow registerUrls, which already asks for the options: a server made without them
    // fails there with the startup error, so options() below finds them.
    int boundPort = 0;
    listenerAddress(m_boundAddress, boundPort);
    const std::string warning = apiWeakPasswordWarning(options().adminPassword());
    if (!warning.empty()) logWarning(warning);
}

apiServer::~apiServer() = default;

void apiServer::registerUrls()
{
    httpServer_SocketListener& l = *m_listener;
    for (const controlUrl& url : controlUrls()) l.addEventDrivenUrl(url.path, controlUrlTag(url.path));
    l.addSocketCallbackUrl("/vumeterleft", callVuHandler, &m_vu.vuMeterLeft);
    l.addSocketCallbackUrl("/vumeterright", callVuHandler, &m_vu.vuMeterRight);
    l.addSocketCallbackUrl("/vu.bin", callVuHandler, &m_vu.vuBin);
    l.addFileUrl("/crossdomain.xml", "text/xml", options().flashPolicyFile());
}

const config& apiServer::options() const
{
    if (!m_services.options) throw std::logic_error("apiServer: made without the options");
    return *m_services.options;
}

event& apiServer::requestQueueEvent() { return (*m_listener).getRequestQueueEvent(); }

bool apiServer::requestQueueEmpty() { return (*m_listener).requestQueueEmpty(); }

controlRequestPtr apiServer::getRequestQueueEntry()
{
    apiRequestPtr entry = (*m_listener).getRequestQueueEntry();
    // Null is passed on and never wrapped, because apiControlRequest uses its entry unchecked.
    if (!entry) return nullptr;
    return std::make_shared<apiControlRequest>(std::move(entry));
}

bool apiServer::authorized(controlRequest& request)
{
    // The cast holds for requests from getRequestQueueEntry; a controlRequest of another class
    // makes it throw std::bad_cast. The same goes for dispatchApi.
    return apiAuthorized(dynamic_cast<apiControlRequest&>(request).entry(), m_logins, m_boundAddress);
}

bool apiServer::dispatchApi(controlRequest& request)
{
    return apiDispatch(dynamic_cast<apiControlRequest&>(request).entry(), m_operations, m_services);
}

void apiServer::listenerAddress(std::string& address, int& port) const
{
    socketOps::endpoint bound;
    (*m_listener).getBoundEndpoint(bound);
    address = bound.address;
    port = bound.port;
}

std::string apiWeakPasswordWarning(const uniString::utf8& password)
{
    if (!apiWeakPassword(password)) return {};
    return std::string("[API] The admin password is ") + (password.empty() ? "empty" : "the built-in default") +
           ": the admin server serves this host only until adminpassword is set to a password of your own";
}
