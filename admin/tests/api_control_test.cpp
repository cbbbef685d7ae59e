// The control operations of the XML API, and the log records it hands out.
#include "admin/apilog.h"
#include "admin/tests/support/apiclient.h"
#include "core/msgqueue.h"
#include "engine/run.h"
#include "engine/decodethread.h"
#include "engine/sources.h"
#include "engine/tests/support/titlerecorder.h"

#include <gtest/gtest.h>

namespace {

// Posts control operations to an admin server and checks the exact XML reply together with what it
// caused: a queued message, a flag, an option or a stop request. The fixture owns a queue and a
// service run, postingInto hands both to the server, and the tests then look at the same two
// objects from their side. The effects outlive a reply in process-wide state, so the fixture puts
// that back after each test. The log tests fill an apiLogger_element, first on its own and then
// registered as the source of "logdata", and check that reading it also empties it.
const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";

// The server's operations post into the queue the test reads and ask the run's registrations.
apiServices postingInto(msgQueue& queue, serviceRun& run)
{
    // Starts from the options-only services and adds pointers into the caller's queue and run, so
    // both must outlive the server built from the result.
    apiServices s = optionsOnly();
    s.messages = &queue;
    s.sources = &run.registrations();
    s.failure = run.handed().failure;
    return s;
}

class apiControlTest : public ::testing::Test {
protected:
    apiControlTest() : client(srv.port) { client.anonymous(); }
    // The flags and the capture option are global to the test program. Without this reset, a quit
    // or a pending restart in one test would show up in the replies and checks of the next.
    ~apiControlTest() override
    {
        nextTrackFlag = 0;
        restartPending = false;
        setkill(false);
        gConfig.captureOptionOff();
    }
    std::string post(const apiFields& fields) { return client.post(fields).body; }
    // Takes everything out of the queue up to the NONE that marks it empty, so a second call
    // returns only what was posted since the first.
    std::vector<int> messages()
    {
        std::vector<int> codes;
        for (msg_t m = queue.get(); m.code() != msg_t::NONE; m = queue.get()) codes.push_back(m.code());
        return codes;
    }

    // The order of these members matters: the server takes pointers to queue and run, and the
    // client takes the server's port. Destruction runs backwards, so the server goes before what
    // it points to.
    configOverride open{{"adminuser", ""}, {"adminpassword", ""}};
    msgQueue queue;
    serviceRun run{componentKinds{}};
    apiTestServer srv{postingInto(queue, run)};
    apiClient client;
};

TEST_F(apiControlTest, captureSwitchesAndWarnsAboutWhatItIgnores)
{
    // The body is what stands between the response tags. An empty mode still draws its warning, so
    // being present is what counts. The warnings come as mode, duration, volume, undervolume,
    // whatever order the form had. A refused state gives the error alone: no message, no option
    // change and no warning for the duration sent with it.
    struct captureCase {
        apiFields fields;
        std::string body;
        std::vector<int> messages;
        bool option;
    } cases[] = {
        {{{"state", "on"}}, "", {msg_t::CAPTURE_ON}, true},
        {{{"state", "on"}, {"mode", ""}}, "<warning>mode parameter not supported</warning>", {msg_t::CAPTURE_ON}, true},
        {{{"state", "off"}, {"undervolume", "1"}, {"volume", "50"}, {"duration", "9"}, {"mode", "x"}},
         "<warning>mode parameter not supported</warning><warning>duration parameter not yet supported</warning>"
         "<warning>volume parameter not yet supported</warning><warning>undervolume parameter not yet supported</warning>",
         {msg_t::CAPTURE_OFF},
         false},
        {{{"state", "ON"}}, "<error>Invalid state parameter ON</error>\n", {}, false},
        {{}, "<error>Invalid state parameter </error>\n", {}, false},
        {{{"state", "sideways<"}, {"duration", "1"}}, "<error>Invalid state parameter sideways&lt;</error>\n", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Without this the second case would find the option already on from the first and prove
        // nothing.
        gConfig.captureOptionOff();
        apiFields fields{{"op", "capture"}, {"seq", "7"}};
        fields.insert(fields.end(), c.fields.begin(), c.fields.end());
        const std::string reply = post(fields);
        EXPECT_EQ(reply, declaration + "<response seq=\"7\">\n" + c.body + "</response>\n");
        EXPECT_NO_THROW(parseApiXml(reply));
        // Also drains the queue, so the next case sees only its own messages.
        EXPECT_EQ(messages(), c.messages);
        EXPECT_EQ(gConfig.capture(), c.option);
    }
}

TEST_F(apiControlTest, captureWithoutAQueueChangesNothing)
{
    // A server with default services has no queue to post into. The fixture's own queue is checked
    // below to show that nothing strayed there.
    apiTestServer bare;
    apiClient outside(bare.port);
    outside.anonymous();
    EXPECT_EQ(outside.post({{"op", "capture"}, {"seq", "3"}, {"state", "on"}}).body,
              declaration + "<response seq=\"3\">\n<error>The service is not running</error>\n</response>\n");
    EXPECT_FALSE(gConfig.capture());
    EXPECT_TRUE(messages().empty());
}

TEST_F(apiControlTest, nexttrackCutsOnlyAPlayingPlaylistSong)
{
    // The recorder as constructed counts as a playlist song playing, so the first request sets the
    // flag.
    fakes::titleRecorder source;
    run.registrations().source = &source;
    EXPECT_EQ(post({{"op", "nexttrack"}, {"seq", "1"}}), declaration + "<response seq=\"1\">\n</response>\n");
    EXPECT_EQ(nextTrackFlag.load(), 1);
    nextTrackFlag = 0;
    // A request while a DJ is on the air must not cut the song the playlist
    // plays when it comes back.
    source.set(source_t::S_DJ("dj"));
    // The refusal is only a warning inside a normal response, not an error.
    EXPECT_EQ(post({{"op", "nexttrack"}, {"seq", "2"}}),
              declaration + "<response seq=\"2\">\n<warning>no playlist song is playing</warning></response>\n");
    source.set(source_t::S_DISK());
    // Checked after the playlist is back, to show that the refused request was not kept for later.
    EXPECT_EQ(nextTrackFlag.load(), 0);
    // The source is a local of this test and the run outlives it, so the pointer has to be cleared
    // here.
    run.registrations().source = nullptr;
}

TEST_F(apiControlTest, quitStopsAfterItsReplyAndRequestsWithoutSeqDoNothing)
{
    // The missing seq is found before the operation runs. These three requests come first because
    // the valid quit below would hide a stop that one of them had caused.
    EXPECT_EQ(post({{"op", "quit"}}), declaration + "<response badsyntax=\"1\"><error>Missing seq parameter</error></response>");
    EXPECT_EQ(post({{"op", "nexttrack"}}), declaration + "<response badsyntax=\"1\"><error>Missing seq parameter</error></response>");
    EXPECT_EQ(post({{"op", "capture"}, {"state", "on"}}).find("Missing seq parameter") != std::string::npos, true);
    EXPECT_FALSE(iskilled());
    EXPECT_EQ(nextTrackFlag.load(), 0);
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(post({{"op", "quit"}, {"seq", "8"}}), declaration + "<response seq=\"8\">\n</response>\n");
    EXPECT_TRUE(iskilled());
    // This is the failure object postingInto handed to the server, so the run itself learns of the
    // stop.
    EXPECT_TRUE(run.handed().failure->stopRequested());
}

TEST_F(apiControlTest, everyReplyCarriesThePendingRestart)
{
    restartPending = true;
    // The marker is the first element in the frame, before anything the operation writes. Requests
    // after quit are still answered here, as quit only asks for the stop.
    for (const char* op : {"nexttrack", "quit", "restart"}) {
        SCOPED_TRACE(op);
        EXPECT_EQ(post({{"op", op}, {"seq", "1"}}), declaration + "<response seq=\"1\">\n<restart>1</restart>\n</response>\n");
    }
    EXPECT_EQ(post({{"op", "capture"}, {"seq", "1"}, {"state", "off"}}),
              declaration + "<response seq=\"1\">\n<restart>1</restart>\n</response>\n");
}

// ---- logdata ----

OVN_logger::message record(OVN_logger::message::message_t type, const OVN_logger::message::fields_t& fields)
{
    return OVN_logger::message(type, fields);
}

TEST(apiLogElementTest, keepsTheNewestAndCountsTheDropped)
{
    apiLogger_element element;
    // The element holds 100 records, so records 0 to 49 are dropped and 50 to 149 stay. With the
    // warning put in front, get returns 101.
    for (int i = 0; i < 150; ++i) element.log(OVN_logger::message::makeInfo("record " + std::to_string(i)));
    // The stale entry shows that get replaces the contents of the deque rather than adding to
    // them.
    std::deque<OVN_logger::message> out{OVN_logger::message::makeInfo("stale")};
    element.get(out);
    ASSERT_EQ(out.size(), 101u);
    EXPECT_EQ(out.front().typeAsChar(), 'W');
    EXPECT_EQ(out.front().getFields().at("msg"), uniString::utf8("50 messages skipped."));
    EXPECT_EQ(out[1].getFields().at("msg"), uniString::utf8("record 50"));
    EXPECT_EQ(out.back().getFields().at("msg"), uniString::utf8("record 149"));
    // The count of dropped records is handed out once too: a second get brings no warning.
    element.get(out);
    EXPECT_TRUE(out.empty());
}

TEST_F(apiControlTest, logdataHandsEachRecordOutOnce)
{
    auto element = std::make_unique<apiLogger_element>();
    setCurrentApiLogElement(element.get());
    // The field with the empty name must stay out of the reply, and the control byte in peer must
    // come out as U+FFFD.
    element->log(record(OVN_logger::message::MT_ERROR, {{"msg", "a & b < c"}, {"", "hidden"}, {"peer", "x\x01y"}}));
    element->log(OVN_logger::message::makeInfo("second"));
    const std::string reply = post({{"op", "logdata"}, {"seq", "4"}});
    const std::string first = "<entry date=\"";
    // The comparison stops at the opening quote of the date, since the time of logging differs
    // from run to run.
    ASSERT_EQ(reply.rfind(declaration + "<response seq=\"4\">\n<data>\n<logdata>\n" + first, 0), 0u) << reply;
    EXPECT_NE(reply.find("\" type=\"E\">\nmsg:a &amp; b &lt; c\npeer:x\xEF\xBF\xBDy\n</entry><entry date=\""),
              std::string::npos)
        << reply;
    EXPECT_NE(reply.find("\" type=\"I\">\nmsg:second\n</entry></logdata>\n</data>\n</response>\n"), std::string::npos)
        << reply;
    EXPECT_EQ(reply.find("hidden"), std::string::npos);
    const auto root = parseApiXml(reply);
    EXPECT_EQ(ovnxml::findNodes(root.get(), "data/logdata/entry").size(), 2u);

    // With no records left the reply has no data element at all, not an empty one.
    EXPECT_EQ(post({{"op", "logdata"}, {"seq", "5"}}), declaration + "<response seq=\"5\">\n</response>\n");
    // The element going with its logger leaves "logdata" with nothing, not with a dangling element.
    element.reset();
    EXPECT_EQ(post({{"op", "logdata"}, {"seq", "6"}}), declaration + "<response seq=\"6\">\n</response>\n");
}

} // namespace
