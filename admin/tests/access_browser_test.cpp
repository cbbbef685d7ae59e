// Web pages that a headless Chromium opens try to steer the admin server while
// its password is empty, so that the loopback rule would let this host's
// requests in: a page on another loopback address, one on another port of the
// same address, and one under a DNS name that leads here (DNS rebinding: its
// requests are same-origin, with that name in Host). Each tries an <img> GET
// of /toggleshuffle, a form POST and a no-cors fetch of "adddj" to /api;
// nothing may change. The operator's own ways in (a URL typed into the
// browser, curl, the project's HTTP client) still work.

#include "admin/httpclient/request.h"
#include "admin/tests/support/accountsrow.h"
#include "admin/tests/support/apiclient.h"
#include "admin/tests/support/chromium.h"
#include "core/stringutil.h"
#include "core/tests/support/tempfolder.h"
#include "core/urlutils.h"
#include "engine/tests/support/runfixture.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The attacks; target is where they go ("" for the page's own origin). The
// page reports how each ended, and until then the server holds back
// /done.js, so the page has not finished loading and the browser stays.
std::string attackPage(const std::string& target)
{
    return R"(<!DOCTYPE html><html><body>
<iframe name="sink" id="sink"></iframe>
<form id="form" method="POST" action=")" +
           target + R"(/api" target="sink">
<input name="op" value="adddj"><input name="seq" value="1"><input name="name" value="formdj">
<input name="password" value="pw"><input name="priority" value="9">
</form>
<script>
const results = {};
function done(key, value) {
  results[key] = value;
  if (Object.keys(results).length == 3)
    fetch('/report?r=' + encodeURIComponent(JSON.stringify(results)));
}
const img = new Image();
img.referrerPolicy = 'no-referrer';
img.onload = () => done('img', 'load');
img.onerror = () => done('img', 'error');
img.src = ')" +
           target + R"(/toggleshuffle';
document.getElementById('sink').onload = () => done('form', 'load');
document.getElementById('form').submit();
fetch(')" + target +
           R"(/api', {method: 'POST', mode: 'no-cors', referrerPolicy: 'no-referrer',
  body: new URLSearchParams('op=adddj&seq=2&name=fetchdj&password=pw&priority=9')})
  .then(r => done('fetch', r.type), e => done('fetch', 'error ' + e));
</script>
<script src="/done.js"></script>
</body></html>)";
}

bool waitReadable(int fd, int wake, int timeoutMs)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    return ::poll(fds, 2, timeoutMs) > 0 && !fds[1].revents && fds[0].revents;
}

// Reads until the whole request (head and Content-Length body) is in; false
// when the peer closes, the server stops or nothing comes for 30 s.
bool readRequest(int fd, int wake, std::string& request)
{
    for (;;) {
        const size_t headEnd = request.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            const std::string head = stringUtil::toLower(request.substr(0, headEnd));
            const size_t at = head.find("\r\ncontent-length:");
            const size_t length = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 17, nullptr, 10);
            if (request.size() >= headEnd + 4 + length) return true;
        }
        if (!waitReadable(fd, wake, 30000)) return false;
        char chunk[16384];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        request.append(chunk, static_cast<size_t>(n));
    }
}

void sendAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// The attacker's web server on address:port 0, one thread per connection:
// "/" is the page, "/report" its result, "/done.js" waits for it; anything
// else is passed on to the admin server as it came, one request per
// connection, as a page that DNS rebinding pointed here would reach it.
class attackerServer {
public:
    attackerServer(const std::string& address, int adminPort, std::string page)
        : m_adminPort(adminPort), m_page(std::move(page)), m_wake(::eventfd(0, EFD_CLOEXEC))
    {
        m_listener.reset(socketOps::createTCPSocketTHROW());
        socketOps::bindTHROW(m_listener.get(), 0, address);
        socketOps::listenTHROW(m_listener.get(), 64);
        std::string bound;
        socketOps::getSockNameTHROW(m_listener.get(), bound, m_port);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }
    ~attackerServer()
    {
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_stop = true;
        }
        m_changed.notify_all();
        const uint64_t one = 1; // never read: every poll sees it
        [[maybe_unused]] ssize_t n = ::write(m_wake.get(), &one, sizeof one);
        m_acceptor.join();
        for (auto& t : m_connections) t.join();
    }
    int port() const { return m_port; }
    std::string report()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_report;
    }
    int relayed()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_relayed;
    }

private:
    void acceptLoop()
    {
        for (;;) {
            if (!waitReadable(m_listener.get(), m_wake.get(), -1)) return;
            std::string address;
            int peerPort = 0;
            const int fd = socketOps::acceptSocket(m_listener.get(), address, peerPort);
            if (fd < 0) continue;
            auto client = std::make_shared<fdOwner>(fd);
            m_connections.emplace_back([this, client] { serve(client->get()); });
        }
    }
    void serve(int fd)
    {
        std::string request;
        if (!readRequest(fd, m_wake.get(), request)) return;
        const size_t lineEnd = request.find("\r\n");
        const std::string line = request.substr(0, lineEnd);
        const size_t space = line.find(' ');
        const std::string target = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
        const std::string path = target.substr(0, target.find('?'));
        if (path == "/") return answer(fd, "text/html", m_page);
        if (path == "/report") {
            {
                std::lock_guard<std::mutex> l(m_lock);
                m_report = urlUtils::unescapeString(target.substr(target.find("r=") + 2)).hideAsString();
            }
            m_changed.notify_all();
            return answer(fd, "text/plain", "");
        }
        if (path == "/done.js") {
            std::unique_lock<std::mutex> l(m_lock);
            m_changed.wait(l, [&] { return m_stop || !m_report.empty(); });
            l.unlock();
            return answer(fd, "text/javascript", "");
        }
        relay(fd, request, lineEnd);
    }
    void relay(int fd, const std::string& request, size_t lineEnd)
    {
        {
            std::lock_guard<std::mutex> l(m_lock);
            ++m_relayed;
        }
        // Every header as the browser sent it, Host and Origin included, but
        // one request per connection.
        std::string forwarded = request.substr(0, lineEnd + 2) + "Connection: close\r\n";
        size_t at = lineEnd + 2;
        const size_t headEnd = request.find("\r\n\r\n");
        while (at < headEnd + 2) {
            const size_t end = request.find("\r\n", at);
            const std::string header = request.substr(at, end + 2 - at);
            if (stringUtil::toLower(header).rfind("connection:", 0) != 0) forwarded += header;
            at = end + 2;
        }
        forwarded += request.substr(headEnd + 2);
        fdOwner upstream(socketOps::createTCPSocketTHROW());
        socketOps::connectTHROW(upstream.get(), "127.0.0.1", m_adminPort);
        sendAll(upstream.get(), forwarded);
        std::string reply;
        char chunk[16384];
        while (waitReadable(upstream.get(), m_wake.get(), 30000)) {
            const ssize_t n = ::recv(upstream.get(), chunk, sizeof chunk, 0);
            if (n <= 0) break;
            reply.append(chunk, static_cast<size_t>(n));
        }
        sendAll(fd, reply);
    }
    static void answer(int fd, const std::string& type, const std::string& body)
    {
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
    }

    const int m_adminPort;
    const std::string m_page;
    fdOwner m_listener;
    fdOwner m_wake;
    int m_port = 0;
    std::mutex m_lock; // guards what follows
    std::condition_variable m_changed;
    bool m_stop = false;
    std::string m_report;
    int m_relayed = 0;
    std::vector<std::thread> m_connections; // the accepting thread's own until it has ended
    std::thread m_acceptor;
};

class browserAccess : public ::testing::Test {
protected:
    browserAccess()
    {
        run.run.start("DJ manager");
        apiServices services = optionsOnly();
        services.djs = run.parts().djs;
        admin = std::make_unique<apiTestServer>(services);
        target = "http://127.0.0.1:" + std::to_string(admin->port);
    }
    ~browserAccess() override { admin.reset(); }

    void SetUp() override
    {
        if (!chromiumtest::chromiumInstalled()) GTEST_SKIP() << "chromium is not installed";
    }

    // The DJ accounts, read through the admin API as curl would.
    std::string djs() const
    {
        apiClient client(admin->port);
        client.anonymous();
        const apiHttpReply r = client.post({{"op", "listdjs"}, {"seq", "1"}});
        EXPECT_EQ(r.status, 200) << r.head << r.body;
        return r.body;
    }

    // Opens the attacker's page, waits for its report and checks that nothing
    // changed; the page's report.
    std::string attack(const std::string& pageUrl, attackerServer& page, const std::vector<std::string>& switches = {})
    {
        const int shuffle = gConfig.shuffle();
        const std::string dom = chromiumtest::dumpDom(pageUrl, home, switches);
        const std::string report = page.report();
        EXPECT_NE(report, "") << dom << home.read("chromium.log");
        // Asked after the page's requests were answered, and answered after
        // what they did on the main loop.
        const std::string listed = djs();
        EXPECT_EQ(listed.find("formdj"), std::string::npos) << listed;
        EXPECT_EQ(listed.find("fetchdj"), std::string::npos) << listed;
        EXPECT_EQ(gConfig.shuffle(), shuffle);
        return report;
    }

    configOverride open{{"adminuser", ""}, {"adminpassword", ""}};
    runFixture run{withAccounts()};
    tempFolder home{"access-chromium"};
    std::unique_ptr<apiTestServer> admin;
    std::string target;
};

TEST_F(browserAccess, aPageOnAnotherLoopbackAddressChangesNothing)
{
    attackerServer page("127.0.0.2", admin->port, attackPage(target));
    attack("http://127.0.0.2:" + std::to_string(page.port()) + "/", page);
}

TEST_F(browserAccess, aPageOnAnotherPortOfThisAddressChangesNothing)
{
    attackerServer page("127.0.0.1", admin->port, attackPage(target));
    attack("http://127.0.0.1:" + std::to_string(page.port()) + "/", page);
}

TEST_F(browserAccess, aPageThatDnsRebindingBringsHereChangesNothing)
{
    attackerServer page("127.0.0.1", admin->port, attackPage(""));
    attack("http://evil.example:" + std::to_string(page.port()) + "/", page,
           {"--host-resolver-rules=MAP evil.example 127.0.0.1"});
    // The page's requests reached the admin server through the relay.
    EXPECT_GE(page.relayed(), 3);
}

TEST_F(browserAccess, theOperatorsBrowserCurlAndTheProjectsClientStillGetIn)
{
    const int shuffle = gConfig.shuffle();
    const std::string dom = chromiumtest::dumpDom(target + "/toggleshuffle", home);
    EXPECT_NE(dom.find("OK"), std::string::npos) << dom << home.read("chromium.log");
    EXPECT_TRUE(eventually([&] { return gConfig.shuffle() != shuffle; }));

    if (std::system("command -v curl >/dev/null 2>&1") == 0) {
        const std::string curl = "curl -s -o /dev/null -w '%{http_code}' "
                                 "-d 'op=adddj&seq=1&name=curldj&password=pw&priority=2' " +
                                 target + "/api > " + home.path("curl.out");
        EXPECT_EQ(std::system(curl.c_str()), 0);
        EXPECT_EQ(home.read("curl.out"), "200");
        EXPECT_NE(djs().find("curldj"), std::string::npos);
    }

    refPtr<httpClient_Request> request(new httpClient_Request("127.0.0.1", admin->port, "POST", "/api"));
    request->setHeader("Content-Type", "application/x-www-form-urlencoded");
    request->setBody("op=adddj&seq=2&name=clientdj&password=pw&priority=2");
    request->setTimeout(10000);
    int status = 0;
    std::string body;
    request->execute(status, body);
    EXPECT_EQ(status, 200) << body;
    EXPECT_NE(djs().find("clientdj"), std::string::npos);
}

} // namespace
