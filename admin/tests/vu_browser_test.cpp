// A browser watches the left VU meter while a tone of changing loudness plays
// through the link: headless Chromium loads a page with <img src="/vumeterleft">
// whose stream comes from the admin server, reads back what it drew of each
// picture it got, and the meter must be drawn and must move.

#include "admin/apiserver.h"
#include "admin/tests/support/chromium.h"
#include "admin/tests/support/configoverride.h"
#include "admin/tests/vutestpeer.h"
#include "admin/tests/vutestpng.h"
#include "admin/vuservice.h"
#include "admin/vulevels.h"
#include "audio/link.h"
#include "core/tests/support/tempfolder.h"
#include "engine/tests/support/runfixture.h"

#include <gtest/gtest.h>

#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

using namespace vutest;

namespace {

constexpr int meterWidth = 210, meterHeight = 20;

// Picture n: a green bar 2n pixels long on black.
void writeMeterPictures(const tempFolder& dir)
{
    for (int n = 0; n <= 102; ++n)
        dir.write("vuimage_" + std::to_string(n) + ".png", pngPicture(meterWidth, meterHeight, [n](int x, int) {
                      return x < 2 * n ? rgb{0, 220, 0} : rgb{0, 0, 0};
                  }));
}

// The page samples the meter picture shown at the moment: the green pixel
// count of one row, 40 times, and reports them ("/report?w=..."). Until the
// report has come the server holds back /done.js, so the page has not
// finished loading before then and the browser stays.
const std::string page = R"(<!DOCTYPE html><html><body>
<img id="meter" src="/vumeterleft"><pre id="out"></pre>
<script>
const img = document.getElementById('meter');
const canvas = document.createElement('canvas');
canvas.width = 210; canvas.height = 20;
const ctx = canvas.getContext('2d', {willReadFrequently: true});
const widths = [];
function sample() {
  try {
    ctx.fillStyle = '#fff'; ctx.fillRect(0, 0, 210, 20);
    ctx.drawImage(img, 0, 0);
    const d = ctx.getImageData(0, 10, 210, 1).data;
    let lit = 0;
    for (let i = 0; i < 210; ++i) if (d[4 * i + 1] > 128 && d[4 * i] < 100) ++lit;
    widths.push(lit);
  } catch (e) { widths.push(-1); }
  document.getElementById('out').textContent = widths.join(',');
  if (widths.length < 40) setTimeout(sample, 100);
  else fetch('/report?w=' + widths.join(','));
}
setTimeout(sample, 300);
</script>
<script src="/done.js"></script>
</body></html>)";

// One request per connection: "/" is the page, "/vumeterleft" is passed on to
// the admin server (same origin for the browser, so the page may read the
// pixels), "/report" is the page's result, "/done.js" waits for it; the rest
// is 404.
class pageServer {
public:
    explicit pageServer(int adminPort) : m_adminPort(adminPort), m_wake(::eventfd(0, EFD_CLOEXEC))
    {
        m_thread = std::thread([this] { run(); });
    }
    ~pageServer()
    {
        const uint64_t one = 1; // never read: every loop sees it
        [[maybe_unused]] ssize_t n = ::write(m_wake.get(), &one, sizeof one);
        m_thread.join();
        for (auto& t : m_relays) t.join();
    }
    int port() const { return m_listener.port(); }
    int pictureRequests() const { return m_pictureRequests; }
    // The page's report; empty before it came.
    std::string report()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_report;
    }

private:
    void run()
    {
        for (;;) {
            pollfd fds[2] = {{m_wake.get(), POLLIN, 0}, {m_listener.fd(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || fds[0].revents) return;
            std::string address;
            int peerPort = 0;
            const int fd = socketOps::acceptSocket(m_listener.fd(), address, peerPort);
            if (fd >= 0) serve(fdOwner(fd));
        }
    }
    void serve(fdOwner client)
    {
        std::string request;
        const auto deadline = clock_t_::now() + patience;
        while (request.find("\r\n\r\n") == std::string::npos)
            if (!readMore(client.get(), request, deadline)) return;
        if (request.rfind("GET ", 0) != 0) return;
        const std::string target = request.substr(4, request.find(' ', 4) - 4);
        const std::string path = target.substr(0, target.find('?'));
        if (path == "/vumeterleft") {
            ++m_pictureRequests;
            fdOwner upstream(socketOps::createTCPSocketTHROW());
            socketOps::connectTHROW(upstream.get(), "127.0.0.1", m_adminPort);
            [[maybe_unused]] ssize_t n = ::send(upstream.get(), request.data(), request.size(), MSG_NOSIGNAL);
            m_relays.emplace_back([this, up = std::move(upstream), down = std::move(client)]() mutable {
                relay(std::move(up), std::move(down));
            });
        } else if (path == "/done.js") {
            m_done = std::move(client);
            if (!report().empty()) answer(m_done, "200 OK", "text/javascript", "");
        } else if (path == "/report") {
            {
                std::lock_guard<std::mutex> l(m_lock);
                m_report = target.substr(target.find("w=") + 2);
            }
            answer(client, "200 OK", "text/plain", "");
            if (m_done) answer(m_done, "200 OK", "text/javascript", "");
        } else {
            answer(client, path == "/" ? "200 OK" : "404 Not Found", "text/html", path == "/" ? page : "");
        }
    }
    // The admin server's bytes to the browser until either side closes.
    void relay(fdOwner up, fdOwner down)
    {
        char chunk[65536];
        for (;;) {
            pollfd fds[3] = {{m_wake.get(), POLLIN, 0}, {up.get(), POLLIN, 0}, {down.get(), POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0 || fds[0].revents) return;
            if (fds[2].revents && ::recv(down.get(), chunk, sizeof chunk, 0) <= 0) return;
            if (!fds[1].revents) continue;
            const ssize_t n = ::recv(up.get(), chunk, sizeof chunk, 0);
            if (n <= 0 || ::send(down.get(), chunk, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
        }
    }
    static void answer(fdOwner& client, const std::string& status, const std::string& type, const std::string& body)
    {
        const std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                                  "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\n\r\n" + body;
        [[maybe_unused]] ssize_t n = ::send(client.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
        client.reset();
    }

    const int m_adminPort;
    loopbackListener m_listener;
    fdOwner m_wake;
    std::vector<std::thread> m_relays; // the server thread's own until it has ended
    std::atomic<int> m_pictureRequests{0};
    fdOwner m_done;       // the server thread's own
    std::mutex m_lock;    // guards m_report
    std::string m_report;
    std::thread m_thread;
};

// Decoded audio through a real link: a tone that is loud (level 90) and quiet
// (level 15) by turns every half second, paced like real time.
class tonePlayer {
public:
    tonePlayer()
    {
        m_link->setVuListener(&vuLevelsListener);
        m_thread = std::thread([this] { run(); });
    }
    ~tonePlayer()
    {
        m_on = false;
        m_thread.join();
    }

private:
    void run()
    {
        constexpr int rate = 44100, blockFrames = rate / 20;
        std::vector<int16_t> pcm(2 * blockFrames);
        auto next = std::chrono::steady_clock::now();
        for (long block = 0; m_on; ++block) {
            const double amplitude = (block / 10) % 2 ? 1570.0 : 31400.0; // mean |sine| 1000 or 20000
            for (int i = 0; i < blockFrames; ++i) {
                const double s = amplitude * std::sin(2 * M_PI * 440.0 * (block * blockFrames + i) / rate);
                pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(std::lround(s));
            }
            m_link->setDecodedData(rate, 2, reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2);
            next += std::chrono::milliseconds(50);
            std::this_thread::sleep_until(next);
        }
    }

    std::unique_ptr<decoderEncoderLink> m_link = std::make_unique<decoderEncoderLink>();
    std::atomic<bool> m_on{true};
    std::thread m_thread;
};

std::vector<int> widthsOf(const std::string& report)
{
    std::vector<int> widths;
    std::stringstream list(report);
    for (std::string item; std::getline(list, item, ',');) widths.push_back(std::stoi(item));
    return widths;
}

} // namespace

TEST(VuBrowser, TheLeftMeterIsDrawnAndMovesWithTheTone)
{
    tempFolder pictures("vu-pictures"), home("vu-chromium");
    writeMeterPictures(pictures);
    const configOverride meters{
        {"vuimagedirectory", pictures.path() + "/"}, {"vuimagesuffix", "png"}, {"vuimagemimetype", "image/png"}};
    runFixture run;
    const auto pictureHandOver = std::make_shared<vuPictureHandOver>();
    registerVuComponents(run.kinds(), pictureHandOver);
    ASSERT_TRUE(run.run.start("VU pictures"));
    ASSERT_NE(run.parts().vu, nullptr);
    apiOperationTable operations;
    apiServices services;
    services.options = &gConfig;
    apiServer::settings settings;
    settings.vu = vuHandlers(pictureHandOver);
    apiServer admin(0, operations, services, settings);
    std::string address;
    int adminPort = 0;
    admin.listenerAddress(address, adminPort);
    tonePlayer tone;
    pageServer server(adminPort);

    const std::string dom = chromiumtest::dumpDom("http://127.0.0.1:" + std::to_string(server.port()) + "/", home);
    std::vector<int> widths = widthsOf(server.report());
    EXPECT_NE(dom.find("<img id=\"meter\" src=\"/vumeterleft\">"), std::string::npos) << dom;
    // Samples before the first picture arrived find nothing drawn.
    widths.erase(widths.begin(), std::find_if(widths.begin(), widths.end(), [](int w) { return w != 0; }));
    ASSERT_GE(widths.size(), 10u) << server.report() << "\n" << home.read("chromium.log");
    EXPECT_GE(server.pictureRequests(), 1);
    // Level 90 draws 180 pixels, level 15 draws 30; a sample may catch a part
    // from the change between the two.
    const int longest = *std::max_element(widths.begin(), widths.end());
    const int shortest = *std::min_element(widths.begin(), widths.end());
    EXPECT_GE(longest, 170) << testing::PrintToString(widths);
    EXPECT_LE(shortest, 40) << testing::PrintToString(widths);
    for (int w : widths) {
        EXPECT_GT(w, 0) << "a blank meter: " << testing::PrintToString(widths);
        EXPECT_EQ(w % 2, 0) << "not a meter picture: " << testing::PrintToString(widths);
    }
}
