#include "inputs/djprotocol.h"

#include "audio/decoders/decoder.h"
#include "core/tests/support/logcapture.h"

#include <gtest/gtest.h>

#include <string>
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
    using djProtocol::startDJInput;
    timeSliceResult timeSlice(int) override { return {}; }
};

TEST(DJConnectionBase, TheSlotGoesBackOnceUnderTheGrantedLogin)
{
    scriptedAuthority manager;
    connection c(manager);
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
    connection c(manager);
    bool archive = false;
    EXPECT_EQ(c.requestRunPermission("ann", "pw", "p", 1, archive), djAuthority::RUN_WAIT);
    EXPECT_TRUE(c.stillLoggingIn());
    EXPECT_EQ(c.requestContinuePermission("ann", "pw", "mpeg"), djAuthority::STOP);
    c.done();
    EXPECT_EQ(manager.calls, (std::vector<std::string>{"run ann"}));
}

TEST(DJConnectionBase, ANewStreamStartsOnAnEmptyRing)
{
    inputBuffer_t ring(1 << 16);
    gDjInputBuffer = &ring;
    scriptedAuthority manager;
    connection c(manager);
    bool archive = false;
    c.requestRunPermission("ann", "pw", "p", 1, archive);
    ring.write("left over", 9);
    c.startDJInput();
    EXPECT_EQ(ring.readAvail(), 0u);
    EXPECT_EQ(c.feedDJInput("abc", 3), 3u);
    c.done();
    EXPECT_EQ(ring.readAvail(), 3u) << "what the DJ sent last still plays";
    gDjInputBuffer = nullptr;
    EXPECT_EQ(c.feedDJInput("abc", 3), 0u) << "no ring: nothing taken";
}

} // namespace
