// The Flash policy server on the time-sliced server, spoken to over loopback.
#include "inputs/flashpolicy.h"

#include "core/tests/support/logcapture.h"
#include "core/tests/support/tempfolder.h"
#include "inputs/tests/support/loopclient.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::string policy = "<?xml version=\"1.0\"?>\n<cross-domain-policy>\n"
                           "<allow-access-from domain=\"*\" to-ports=\"*\"/>\n</cross-domain-policy>\n";
// The NUL ends a request on the wire. It is appended to a std::string because one inside the
// literal would be taken as the end of the text and never sent.
const std::string request = std::string("<policy-file-request/>") + '\0';

// Runs the server in a worker and talks to it as a client would. SetUp gives an idle limit of 10
// s, long enough not to disturb ordinary exchanges; a test of the timeout calls start() again with
// a shorter one, which replaces the server and its port.
class FlashPolicyTest : public ::testing::Test {
protected:
    void SetUp() override { start(10000ms); }
    void TearDown() override { worker.reset(); }
    void start(std::chrono::milliseconds idleLimit)
    {
        worker.reset();
        flashPolicySettings s;
        s.policyFile = policyFile;
        s.idleLimit = idleLimit;
        // Port 0 lets the system choose a free port, which is why port is read back after start().
        // The lambda holds its own copy of s and so does not depend on this function's local.
        worker = std::make_unique<microServerWorker>("flash policy",
                                                     [s] { return std::make_unique<flashPolicyServer>(0, s); });
        worker->start();
        port = static_cast<uint16_t>(worker->port());
    }
    // Waits for an error record holding the text; collects the log meanwhile.
    bool logged(const std::string& text)
    {
        const auto end = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            // Records stay in texts after the call, so later checks can look at everything seen so
            // far. It also means an old record satisfies a new wait: clear texts before waiting
            // for the same message again.
            for (auto& t : log.records()) texts.push_back(t);
            if (std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t == "E " + text; }))
                return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(2ms);
        }
    }

    logCapture log;
    std::vector<std::string> texts;
    tempFolder folder{"flashpolicy"};
    // Needs folder to be declared above it, as members are initialised in that order.
    const std::string policyFile = folder.file("crossdomain.xml", policy);
    std::unique_ptr<microServerWorker> worker;
    uint16_t port = 0;
};

} // namespace

TEST_F(FlashPolicyTest, RequestsAndReplies)
{
    // A request may hold up to 1024 bytes before its NUL: 1024 are read and rejected as unknown,
    // with the first 256 quoted in the log, while 1025 break the limit. The 5000 control bytes
    // have no NUL at all and must still end at the limit. A leading blank is kept, hence the two
    // spaces in that error text.
    const struct {
        const char* what;
        std::string sent;
        std::string reply;
        std::string error; // the whole error record's text, or empty
    } cases[] = {
        {"the request", request, policy, ""},
        {"CR LF dropped", std::string("<policy-file-request/>\r\n") + '\0', policy, ""},
        {"bytes after the NUL", request + "<policy-file-request/>", policy, ""},
        {"a blank before", std::string(" <policy-file-request/>") + '\0', "",
         "[FLASHPOLICYSERVER] Unknown request  <policy-file-request/>"},
        {"other letter case", std::string("<POLICY-FILE-REQUEST/>") + '\0', "",
         "[FLASHPOLICYSERVER] Unknown request <POLICY-FILE-REQUEST/>"},
        {"1024 bytes", std::string(1024, 'a') + '\0', "",
         "[FLASHPOLICYSERVER] Unknown request " + std::string(256, 'a') + "..."},
        {"1025 bytes", std::string(1025, 'a') + '\0', "", "[FLASHPOLICYSERVER] Request length has been exceeded"},
        {"endless control bytes", std::string(5000, '\x01'), "",
         "[FLASHPOLICYSERVER] Request length has been exceeded"},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(loopExchange(port, c.sent), c.reply);
        if (!c.error.empty()) {
            EXPECT_TRUE(logged(c.error));
            expected.push_back("E " + c.error);
        }
    }
    // The answered requests logged no error.
    for (const std::string& t : texts) {
        // texts holds what logged() collected. The last case expects an error, so the log has been
        // read once more after all the answered requests.
        if (t[0] == 'E') {
            EXPECT_NE(std::find(expected.begin(), expected.end(), t), expected.end()) << t;
        }
    }
}

TEST_F(FlashPolicyTest, APeerThatClosesOrWaitsIsDropped)
{
    loopClient closing(port);
    closing.send("<policy-file");
    // Closes only the sending side: the server meets the end of the stream before a NUL, while the
    // client can still read whatever it might answer.
    closing.shutdownWrite();
    EXPECT_EQ(closing.readToEnd(), "");
    EXPECT_TRUE(logged("[FLASHPOLICYSERVER] Remote socket was closed while waiting for request"));

    start(300ms);
    loopClient silent(port);
    // One client sends nothing and the other an unfinished request, since a few bytes must not
    // save a connection from the limit.
    loopClient slow(port);
    slow.send("<policy");
    bool closed = false;
    EXPECT_EQ(silent.readToEnd(&closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(slow.readToEnd(&closed), "");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(logged("[FLASHPOLICYSERVER] Timeout while waiting for request"));
}

// The configured file, read afresh for every request, and nothing else.
TEST_F(FlashPolicyTest, TheReplyIsTheConfiguredFileAsItIsNow)
{
    // The NUL and the CR LF show that the file is sent byte for byte, neither cut at the NUL nor
    // filtered as the request is.
    const std::string changed = std::string("<cross-domain-policy/>") + '\0' + "\r\n";
    folder.file("crossdomain.xml", changed);
    EXPECT_EQ(loopExchange(port, request), changed);

    // An empty file counts as missing: no reply, and the same error as for a deleted one.
    folder.file("crossdomain.xml", "");
    EXPECT_EQ(loopExchange(port, request), "");
    EXPECT_TRUE(logged("[FLASHPOLICYSERVER] Flash policy file is missing"));
    texts.clear();

    ASSERT_EQ(::unlink(policyFile.c_str()), 0);
    EXPECT_EQ(loopExchange(port, request), "");
    EXPECT_TRUE(logged("[FLASHPOLICYSERVER] Flash policy file is missing"));
    texts.clear();

    // A FIFO in its place is refused at once rather than waited on.
    ASSERT_EQ(::mkfifo(policyFile.c_str(), 0600), 0);
    EXPECT_EQ(loopExchange(port, request), "");
    EXPECT_TRUE(logged("[FLASHPOLICYSERVER] Flash policy file is missing"));
    // The FIFO has to go first; opening it for writing with no reader would block the test.
    ASSERT_EQ(::unlink(policyFile.c_str()), 0);
    folder.file("crossdomain.xml", policy);
    // The earlier failures leave nothing behind: once the file is back, the next request gets it.
    EXPECT_EQ(loopExchange(port, request), policy);
}
