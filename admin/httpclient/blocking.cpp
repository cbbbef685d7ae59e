// The blocking front end of the HTTP client: execute() waits on the calling
// thread for the final response of one request, with a time limit.
#include "admin/httpclient/connection.h"
#include "admin/httpclient/request.h"
#include "admin/httpclient/runner.h"

#include "core/stringutil.h"
#include "core/urlutils.h"

#include <algorithm>
#include <stdexcept>

namespace {

using entryPtr = httpClient_Request::entryPtr;

// Runs the wait of one output form on a runner, with a connection of its own
// that is removed again also when the wait throws.
template <typename F> void onOwnConnection(httpClient_Request& request, httpClient_Runner& runner, F&& wait)
{
    const httpClient_Connection::connectionDescriptor d(request.getHost(), request.getPort());
    const httpClient_Runner::connectionPtr c = runner.createConnection(d);
    try {
        wait(static_cast<httpClient_Connection&>(*c));
    } catch (...) {
        runner.removeConnection(c);
        throw;
    }
    runner.removeConnection(c);
}

} // namespace

// The other forms of execute all end here. Each entry popped replaces response, so on return it
// holds the final one, and when an error entry arrives it holds that entry while the reason is
// thrown. The status code is not looked at: a final 404 returns normally.
void httpClient_Request::execute(entryPtr& response, httpClient_Connection& connection)
{
    const refPtr<httpClient_Request> self(this);
    connection.queueRequest(self);
    const int limit = waitLimit();
    // A deadline of 0 stands for no limit. With a limit of 5000 and steadyMs() at 20000 the
    // deadline is 25000; a pass at 23500 then waits at most 1500, so interim responses do not
    // extend the total time.
    const int64_t deadline = limit < 0 ? 0 : steadyMs() + limit;
    for (;;) {
        // Empties the queue before waiting, since several entries may have gathered by the time
        // the thread wakes.
        for (entryPtr e = popResponse(); e; e = popResponse()) {
            response = e;
            if (e->getType() == httpClient_RequestResponseEntry::errorText) throw std::runtime_error(e->getReason());
            if (e->getType() == httpClient_RequestResponseEntry::finalResponse) return;
        }
        const int left = deadline == 0 ? -1 : static_cast<int>(std::max<int64_t>(0, deadline - steadyMs()));
        if (left == 0 || !m_responseEvent.timedWait(left)) {
            // An entry may have arrived between the last pop and the end of the wait; it is taken
            // rather than lost to the time-out.
            if (!responseQueueEmpty()) continue;
            // Its states give up at their next slice; nothing waits for them any more.
            cancel();
            // Comes after cancel, so that a connection roused by this finds the request already
            // given up.
            connection.wake();
            throw std::runtime_error("Timeout");
        }
    }
}

void httpClient_Request::execute(entryPtr& response, httpClient_Runner& runner)
{
    onOwnConnection(*this, runner, [&](httpClient_Connection& c) { execute(response, c); });
}

void httpClient_Request::execute(entryPtr& response)
{
    // Lives for this one call; onOwnConnection has removed the connection by the time the runner
    // is destroyed.
    httpClient_Runner runner;
    execute(response, runner);
}

namespace {

// Called only after execute has returned, which means e holds a final response. When execute
// throws, this is not reached and the caller's variables keep their values.
void copyOut(const entryPtr& e, std::string& version, int& statusCode, std::map<std::string, std::string>& headers,
             std::string& body)
{
    version = e->getHttpVersion();
    statusCode = e->getStatusCode();
    headers = e->getHeaders();
    body = e->getBody();
}

} // namespace

void httpClient_Request::execute(std::string& version, int& statusCode, std::map<std::string, std::string>& headers,
                                 std::string& body, httpClient_Connection& connection)
{
    entryPtr e;
    execute(e, connection);
    copyOut(e, version, statusCode, headers, body);
}

void httpClient_Request::execute(std::string& version, int& statusCode, std::map<std::string, std::string>& headers,
                                 std::string& body, httpClient_Runner& runner)
{
    entryPtr e;
    execute(e, runner);
    copyOut(e, version, statusCode, headers, body);
}

void httpClient_Request::execute(std::string& version, int& statusCode, std::map<std::string, std::string>& headers,
                                 std::string& body)
{
    entryPtr e;
    execute(e);
    copyOut(e, version, statusCode, headers, body);
}

// As with copyOut, both outputs are written only after a final response; a time-out or error
// leaves them alone.
void httpClient_Request::execute(int& statusCode, std::string& body, httpClient_Connection& connection)
{
    entryPtr e;
    execute(e, connection);
    statusCode = e->getStatusCode();
    body = e->getBody();
}

void httpClient_Request::execute(int& statusCode, std::string& body, httpClient_Runner& runner)
{
    entryPtr e;
    execute(e, runner);
    statusCode = e->getStatusCode();
    body = e->getBody();
}

void httpClient_Request::execute(int& statusCode, std::string& body)
{
    entryPtr e;
    execute(e);
    statusCode = e->getStatusCode();
    body = e->getBody();
}

// The forms that give only the body drop the status code, so a caller who must tell an error page
// from the wanted content needs a form that returns it.
void httpClient_Request::execute(std::string& body, httpClient_Connection& connection)
{
    entryPtr e;
    execute(e, connection);
    body = e->getBody();
}

void httpClient_Request::execute(std::string& body, httpClient_Runner& runner)
{
    entryPtr e;
    execute(e, runner);
    body = e->getBody();
}

void httpClient_Request::execute(std::string& body)
{
    entryPtr e;
    execute(e);
    body = e->getBody();
}

namespace {

// The target as given: its escapes and reserved characters mean what the
// caller meant, so only bytes that a request line cannot carry are escaped.
std::string lineSafeTarget(const std::string& target)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : target) {
        // Plain char may be signed; without the cast a byte such as 0xC3 could be negative and
        // index outside hex.
        const auto u = static_cast<unsigned char>(c);
        if (u > ' ' && u < 0x7f) {
            out += c;
            continue;
        }
        // A space (0x20) becomes "%20" and the bytes C3 A9 become "%C3%A9". A '%' is itself
        // printable and passes through, so an existing "%41" is not escaped twice.
        out += '%';
        out += hex[u >> 4];
        out += hex[u & 0xf];
    }
    return out;
}

} // namespace

void httpGet(const std::string& url, int& statusCode, std::string& body)
{
    static const std::string scheme = "http://";
    if (url.compare(0, scheme.size(), scheme) != 0) throw std::runtime_error("Not an http url");
    std::string rest = url.substr(scheme.size());
    // Ensures that the split below finds a slash: "host:8000" becomes "host:8000/", giving the
    // host part "host:8000" and the target "/".
    if (rest.find('/') == std::string::npos) rest += "/";
    const size_t slash = rest.find('/');
    std::string host = rest.substr(0, slash);
    std::string target = rest.substr(slash);
    // A fragment never goes to the server.
    target.erase(std::min(target.find('#'), target.size()));
    int port = 80;
    if (const size_t colon = host.find(':'); colon != std::string::npos) {
        port = 0;
        // Reads digits up to the first other character: "8080" runs through 8, 80, 808 and 8080.
        // The bound stops the loop once the value has six digits, at most 999999, so a long row of
        // digits cannot overflow the int.
        for (size_t i = colon + 1; i < host.size() && host[i] >= '0' && host[i] <= '9' && port < 100000; ++i)
            port = port * 10 + (host[i] - '0');
        host.erase(colon);
    }
    if (host.empty()) throw std::runtime_error("Address is blank");
    const refPtr<httpClient_Request> request(new httpClient_Request(host, port, "GET", target));
    // Replaces the target given to the constructor with its escaped form.
    request->setTarget(lineSafeTarget(target));
    int code = 0;
    std::string text;
    request->execute(code, text);
    statusCode = code;
    body = text;
}
