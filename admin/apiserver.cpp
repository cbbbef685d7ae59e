#include "admin/apiserver.h"

#include "admin/vuhandlers.h"
#include "config/config.h"
#include "core/log.h"
#include "core/socketops.h"
#include "core/xmlescape.h"
#include "engine/control.h"

#include <atomic>
#include <stdexcept>

namespace {

using socketCallback = httpServer_Actions::action::socketCallback_t;

void closeSocket(refPtr<httpServer_RequestEntry>, int socket)
{
    socketOps::tSOCKET fd = socket;
    socketOps::closeTCPSocket(fd);
}

std::atomic<socketCallback> vuBinHook{closeSocket};
std::atomic<socketCallback> vuLeftHook{closeSocket};
std::atomic<socketCallback> vuRightHook{closeSocket};

void replaceHook(std::atomic<socketCallback>& hook, socketCallback cb)
{
    if (cb) hook.store(cb);
}

std::runtime_error startupError(const std::exception& e)
{
    return std::runtime_error(std::string("API server startup error. ") + e.what());
}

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

// ---- VU hooks ----

void setVuSocketHandlers(const vuSocketHandlers& handlers)
{
    replaceHook(vuBinHook, handlers.vuBin);
    replaceHook(vuLeftHook, handlers.vuMeterLeft);
    replaceHook(vuRightHook, handlers.vuMeterRight);
}

void resetVuSocketHandlers()
{
    vuBinHook = closeSocket;
    vuLeftHook = closeSocket;
    vuRightHook = closeSocket;
}

void apiVuBinHandler(refPtr<httpServer_RequestEntry> request, int socket) { vuBinHook.load()(request, socket); }
void apiVuMeterLeftHandler(refPtr<httpServer_RequestEntry> request, int socket) { vuLeftHook.load()(request, socket); }
void apiVuMeterRightHandler(refPtr<httpServer_RequestEntry> request, int socket) { vuRightHook.load()(request, socket); }

// ---- the queued request ----

int apiControlRequest::tag() const { return userDataAsTag(m_entry->userData()); }

uniString::utf8 apiControlRequest::queryValue(const std::string& key, const uniString::utf8& defaultValue) const
{
    return m_entry->requestQuery().keyValue<uniString::utf8>(uniString::utf8(key), defaultValue);
}

void apiControlRequest::respond(const uniString::utf8& body, const std::string& contentType)
{
    m_entry->simpleResponse(body.hideAsString(), contentType);
}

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
    : m_operations(operations), m_services(services), m_runner(s.runner),
      m_listener(listenOn(m_runner, port, s.address)), m_logins(s.logins)
{
    try {
        registerUrls();
    } catch (const std::exception& e) {
        throw startupError(e);
    }
    int boundPort = 0;
    listenerAddress(m_boundAddress, boundPort);
    const std::string warning = apiWeakPasswordWarning(gConfig.adminPassword());
    if (!warning.empty()) logWarning(warning);
}

apiServer::~apiServer() = default;

void apiServer::registerUrls()
{
    httpServer_SocketListener& l = *m_listener;
    for (const controlUrl& url : controlUrls()) l.addEventDrivenUrl(url.path, controlUrlTag(url.path));
    l.addSocketCallbackUrl("/vumeterleft", apiVuMeterLeftHandler, nullptr);
    l.addSocketCallbackUrl("/vumeterright", apiVuMeterRightHandler, nullptr);
    l.addSocketCallbackUrl("/vu.bin", apiVuBinHandler, nullptr);
    l.addFileUrl("/crossdomain.xml", "text/xml", gConfig.flashPolicyFile());
}

event& apiServer::requestQueueEvent() { return (*m_listener).getRequestQueueEvent(); }

bool apiServer::requestQueueEmpty() { return (*m_listener).requestQueueEmpty(); }

controlRequestPtr apiServer::getRequestQueueEntry()
{
    apiRequestPtr entry = (*m_listener).getRequestQueueEntry();
    if (!entry) return nullptr;
    return std::make_shared<apiControlRequest>(std::move(entry));
}

bool apiServer::authorized(controlRequest& request)
{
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
