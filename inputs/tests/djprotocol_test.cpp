#include "inputs/djprotocol.h"

#include "audio/decoders/decoder.h"
#include "core/tests/support/logcapture.h"
#include "engine/tests/support/titlerecorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using uniString::utf8;

// Answers as told and writes down what it was asked.
class scriptedAuthority : public djAuthority {
public:
    int requestRunPermission(const utf8& login, const utf8&, const std::string&, int, bool& archive) override
    {
        calls.push_back("run " + login.hideAsString());
        archive = true;
        return runAnswer;
    }
    int requestContinuePermission(const utf8& login, const utf8&, const std::string& type) override
    {
        calls.push_back("continue " + login.hideAsString() + " " + type);
        return CONTINUE;
    }
    void djDone(const utf8& login) override { calls.push_back("done " + login.hideAsString()); }

    int runAnswer = RUN_GRANTED;
    std::vector<std::string> calls;
};

class connection : public djProtocol {
public:
    using djProtocol::djProtocol;
    using djProtocol::feedDJInput;
    timeSliceResult timeSlice(int) override { return {}; }
};

TEST(DJConnectionBase, TheSlotGoesBackOnceUnderTheGrantedLogin)
{
    inputBuffer_t ring(1 << 16);
    scriptedAuthority manager;
    connection c(ring, manager, nullptr);
    bool archive = false;
    EXPECT_EQ(c.requestRunPermission("ann", "pw", "10.0.0.1", 1, archive), djAuthority::RUN_GRANTED);
    EXPECT_TRUE(archive);
    EXPECT_FALSE(c.stillLoggingIn());
    manager.runAnswer = djAuthority::RUN_DENIED;
    c.requestRunPermission("bob", "pw", "10.0.0.1", 1, archive);
    EXPECT_EQ(c.login(), utf8("bob"));
    c.requestContinuePermission("bob", "pw", "mpeg");
    c.done();
    c.done();
    EXPECT_EQ(manager.calls,
              (std::vector<std::string>{"run ann", "run bob", "continue ann mpeg", "done ann"}));
}

TEST(DJConnectionBase, WithoutAGrantNothingIsReportedAndTheStreamStops)
{
    scriptedAuthority manager;
    manager.runAnswer = djAuthority::RUN_WAIT;
    inputBuffer_t ring(1 << 16);
    connection c(ring, manager, nullptr);
    bool archive = false;
    EXPECT_EQ(c.requestRunPermission("ann", "pw", "p", 1, archive), djAuthority::RUN_WAIT);
    EXPECT_TRUE(c.stillLoggingIn());
    EXPECT_EQ(c.requestContinuePermission("ann", "pw", "mpeg"), djAuthority::STOP);
    c.done();
    EXPECT_EQ(manager.calls, (std::vector<std::string>{"run ann"}));
}

// The grant begins the set on an empty ring and without the DJ's last title,
// whatever the protocol: an earlier set's unplayed audio or title never plays
// under this one. A login that is not granted leaves the DJ on the air alone.
TEST(DJConnectionBase, AGrantStartsTheSetOnAnEmptyRing)
{
    inputBuffer_t ring(1 << 16);
    scriptedAuthority manager;
    fakes::titleRecorder titles;
    connection c(ring, manager, &titles);
    bool archive = false;
    ring.write("on the air", 10);
    for (const int answer : {djAuthority::RUN_WAIT, djAuthority::RUN_DENIED}) {
        manager.runAnswer = answer;
        c.requestRunPermission("ann", "pw", "p", 1, archive);
        EXPECT_EQ(ring.readAvail(), 10u) << answer;
    }
    EXPECT_TRUE(titles.forgotten().empty());
    manager.runAnswer = djAuthority::RUN_GRANTED;
    c.requestRunPermission("ann", "pw", "p", 1, archive);
    EXPECT_EQ(ring.readAvail(), 0u);
    ASSERT_EQ(titles.forgotten().size(), 1u);
    EXPECT_TRUE(titles.forgotten()[0] == source_t::S_DJ("ann"));
    EXPECT_EQ(c.feedDJInput("abc", 3), 3u);
    c.requestRunPermission("ann", "pw", "p", 1, archive);
    EXPECT_EQ(ring.readAvail(), 3u) << "asking again while granted keeps the set going";
    EXPECT_EQ(titles.forgotten().size(), 1u) << "and its title";
    c.done();
    EXPECT_EQ(ring.readAvail(), 3u) << "what the DJ sent last still plays";
}

// The decode thread waiting on the DJ ring learns at once that the set is
// over, and finds the slot already free when it looks.
TEST(DJConnectionBase, GivingTheSlotBackWakesTheReaderOfTheRing)
{
    inputBuffer_t ring(1 << 16);
    scriptedAuthority manager;
    connection c(ring, manager, nullptr);
    bool archive = false;
    c.requestRunPermission("ann", "pw", "p", 1, archive);
    std::promise<void> waiting;
    bool slotFreeWhenWoken = false;
    std::chrono::steady_clock::duration waited{};
    std::thread reader([&] {
        bool first = true;
        const auto from = std::chrono::steady_clock::now();
        // The check runs under the ring's lock once the wait has begun, so a
        // wake after it cannot be missed.
        ring.waitForData(0, std::chrono::seconds(20), [&] {
            if (std::exchange(first, false)) waiting.set_value();
            return false;
        });
        waited = std::chrono::steady_clock::now() - from;
        slotFreeWhenWoken = manager.calls.back() == "done ann";
    });
    waiting.get_future().wait();
    c.done();
    reader.join();
    EXPECT_LT(waited, std::chrono::seconds(20)) << "the reader waited out its time";
    EXPECT_TRUE(slotFreeWhenWoken);
}

} // namespace

namespace {

// Says stop to every continue request.
class stoppingAuthority : public scriptedAuthority {
public:
    int requestContinuePermission(const utf8& login, const utf8& pw, const std::string& type) override
    {
        scriptedAuthority::requestContinuePermission(login, pw, type);
        return STOP;
    }
};

// A set that ends on its own leaves its end in the ring for the decode thread
// to play; one that was told to stop (a kick, a DJ of higher priority) does not.
TEST(DJConnectionBase, OnlyASetThatEndsOnItsOwnMarksTheRingsInputEnded)
{
    struct {
        const char* name;
        bool told;
    } cases[] = {{"hung up", false}, {"told to stop", true}};
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        inputBuffer_t ring(1 << 16);
        scriptedAuthority going;
        stoppingAuthority stopping;
        djAuthority& manager = t.told ? static_cast<djAuthority&>(stopping) : going;
        connection c(ring, manager, nullptr);
        bool archive = false;
        ASSERT_EQ(c.requestRunPermission("ann", "pw", "p", 1, archive), djAuthority::RUN_GRANTED);
        c.requestContinuePermission("ann", "pw", "mpeg");
        c.feedDJInput("abcd", 4);
        EXPECT_FALSE(ring.inputEnded());
        c.done();
        EXPECT_EQ(ring.inputEnded(), !t.told);
        EXPECT_EQ(ring.readAvail(), 4u) << "what the DJ sent stays";
        // The next set starts afresh.
        ASSERT_EQ(c.requestRunPermission("ann", "pw", "p", 1, archive), djAuthority::RUN_GRANTED);
        EXPECT_FALSE(ring.inputEnded());
        c.feedDJInput("ef", 2);
        c.done();
        EXPECT_TRUE(ring.inputEnded()) << "no stop in this set";
    }
}

} // namespace
