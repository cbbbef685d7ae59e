// The VU picture streams: the multipart parts a browser gets for a level,
// loading the picture files, clients taking over, reloads and slow clients.

#include "admin/tests/support/configoverride.h"
#include "admin/tests/vutestpeer.h"
#include "admin/vuservice.h"
#include "admin/vulevels.h"
#include "admin/vupush.h"
#include "core/tests/support/logcapture.h"
#include "core/tests/support/tempfolder.h"
#include "engine/tests/support/runfixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

using namespace vutest;

namespace {

// Only one line break ends this head. The blank line that closes the HTTP headers is the line
// break that opens the first boundary, so streamHead() must leave that boundary unread for next().
const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=qorvblendix\r\n";
const std::string boundary = "\r\n--qorvblendix\r\n";

// Distinct bytes and sizes per picture, as a browser would get them.
std::string picture(int n, size_t size = 0)
{
    // The padding gives each number its own length and fill byte: picture(5) is 100 + 37 * 5 = 285
    // bytes, filled up with 'f'. Comparing whole bodies therefore tells a wrong picture from a cut
    // one.
    std::string bytes = "picture " + std::to_string(n) + ":";
    bytes.resize(size ? size : 100 + 37 * static_cast<size_t>(n), static_cast<char>('a' + n));
    return bytes;
}

void writePictures(const tempFolder& dir, std::initializer_list<int> numbers, const std::string& suffix = "png")
{
    for (int n : numbers) dir.write("vuimage_" + std::to_string(n) + "." + suffix, picture(n));
}

// head keeps the line break after its last header line but not the blank line. An empty head means
// that no part came, so a reader that did get something must never return one.
struct part {
    std::string head, body;
};

// Cuts the byte stream back into parts. Bytes read past one part stay in m_pending for the next
// call, so a socket needs one reader for as long as parts are taken from it. The descriptor stays
// with the test.
class partReader {
public:
    explicit partReader(int fd) : m_fd(fd) {}
    std::string streamHead() { return readExactly(m_fd, ::head.size(), m_pending); }
    // The next part whole (its end is the next boundary); empty head on time-out or end.
    part next()
    {
        // One deadline covers the whole part, so a sender that trickles bytes cannot stretch the
        // wait by restarting it with each read.
        const auto deadline = clock_t_::now() + patience;
        size_t end = std::string::npos;
        // Two conditions have to hold: the buffer opens with a boundary, and a second boundary
        // follows it. The search starts behind the first one, or it would find that again and
        // report an empty part.
        while (m_pending.rfind(boundary, 0) != 0 ||
               (end = m_pending.find(boundary, boundary.size())) == std::string::npos)
            if (!readMore(m_fd, m_pending, deadline)) return {};
        const size_t headEnd = m_pending.find("\r\n\r\n", boundary.size());
        // A blank line beyond `end` belongs to a later part, so this one has no proper head. The
        // made-up head is not empty, which lets partShows() report the part instead of taking it
        // for a time-out.
        if (headEnd == std::string::npos || headEnd > end) return {"bad part", m_pending.substr(0, end)};
        // headEnd + 2 keeps the line break of the last header line, and headEnd + 4 skips the
        // blank line too. A PNG part thus gives the head "Content-Type: image/png\r\n" and a body
        // of exactly the picture's bytes.
        part p{m_pending.substr(boundary.size(), headEnd + 2 - boundary.size()),
               m_pending.substr(headEnd + 4, end - headEnd - 4)};
        // The closing boundary stays in the buffer, because it is also the opening one of the next
        // part.
        m_pending.erase(0, end);
        return p;
    }
    // The body of the first part showing `want`, with every part before it showing `before`.
    bool partShows(const std::string& want, const std::string& before = "")
    {
        // Parts with the old picture may already be on their way when a level changes, so any
        // number of them is let through. A third picture in between is a failure.
        for (;;) {
            const part p = next();
            if (p.head.empty()) return false;
            if (p.body == want) return true;
            if (p.body != before) {
                ADD_FAILURE() << "unexpected part " << p.head << " of " << p.body.size() << " bytes";
                return false;
            }
        }
    }

private:
    int m_fd;
    std::string m_pending;
};

} // namespace

// With ten pictures loaded, level 5 selects picture 5 and level 12 is held to picture 9. A right
// level of -1 selects picture 0.
TEST(VuPictures, PartsCarryThePictureOfEachChannelsLevel)
{
    tempFolder dir("vu");
    writePictures(dir, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    vuLevelBoard board;
    board.store(5, 12);
    VUPush push(board, dir.path() + "/", "png", "image/png");
    auto left = socketPair();
    auto right = socketPair();
    push.setLeftSocket(left.server);
    push.setRightSocket(right.server);

    partReader l(left.client.get()), r(right.client.get());
    ASSERT_EQ(l.streamHead(), head);
    ASSERT_EQ(r.streamHead(), head);
    // The board is not touched between these reads, so the same picture has to be sent again on an
    // unchanged level.
    for (int i = 0; i < 3; ++i) {
        const part p = l.next();
        EXPECT_EQ(p.head, "Content-Type: image/png\r\n");
        EXPECT_EQ(p.body, picture(5));
    }
    EXPECT_EQ(r.next().body, picture(9)); // at or past the last picture: the last

    // Mono audio drives the right meter with 0.
    board.store(2, -1);
    EXPECT_TRUE(l.partShows(picture(2), picture(5)));
    EXPECT_TRUE(r.partShows(picture(0), picture(9)));
}

TEST(VuPictures, LoadingStopsAtTheFirstGapAndSkipsUnreadableFiles)
{
    logCapture log;
    tempFolder gap("vu");
    // Number 2 is absent, so picture 3 must not be loaded although its file exists.
    writePictures(gap, {0, 1, 3});
    const auto loaded = loadVuPictures(gap.path() + "/", "png");
    EXPECT_EQ(loaded, (std::vector<std::string>{picture(0), picture(1)}));

    tempFolder bad("vu");
    writePictures(bad, {0, 2}, "gif");
    // A directory under a picture's name exists but cannot be read as a file. Unlike a gap it does
    // not end the loading, so number 2 is still reached.
    ASSERT_EQ(::mkdir(bad.path("vuimage_1.gif").c_str(), 0700), 0);
    vuLevelBoard board;
    {
        VUPush push(board, bad.path() + "/", "gif", "image/gif");
    }
    // The skipped file leaves no hole in the result: picture 2 moves up to index 1, so from here
    // on an index is not always a file number.
    EXPECT_EQ(loadVuPictures(bad.path() + "/", "gif"), (std::vector<std::string>{picture(0), picture(2)}));
    const auto texts = log.texts();
    const std::string badFile = "[VUPUSH] Bad file " + bad.path("vuimage_1.gif");
    // Three reports come from three loads of the folder: one for each channel of the pusher and
    // one from the direct call above.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), badFile), 3) << testing::PrintToString(texts);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "[VUPUSH] 2 VU images loaded for left channel"), 1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "[VUPUSH] 2 VU images loaded for right channel"), 1);
}

TEST(VuPictures, ANewClientTakesTheChannelOverAndCloseSocketsDropsAll)
{
    tempFolder dir("vu");
    writePictures(dir, {0, 1});
    vuLevelBoard board;
    board.store(1, 0);
    VUPush push(board, dir.path() + "/", "png", "image/png");
    auto first = socketPair();
    push.setLeftSocket(first.server);
    partReader a(first.client.get());
    ASSERT_EQ(a.streamHead(), head);
    ASSERT_EQ(a.next().body, picture(1));

    auto second = socketPair();
    // The channel has one viewer at a time, so handing over the second socket must end the first
    // client's stream.
    push.setLeftSocket(second.server);
    EXPECT_TRUE(waitForEnd(first.client.get()));
    partReader b(second.client.get());
    ASSERT_EQ(b.streamHead(), head); // a newcomer starts with the stream head
    EXPECT_EQ(b.next().body, picture(1));

    auto right = socketPair();
    push.setRightSocket(right.server);
    push.closeSockets();
    EXPECT_TRUE(waitForEnd(second.client.get()));
    EXPECT_TRUE(waitForEnd(right.client.get()));
}

// Directory, suffix and content type all change in the reload, so a leftover of any of them would
// show in the head or the body of the next part.
TEST(VuPictures, AReloadClosesTheViewersAndShowsTheNewPictures)
{
    tempFolder before("vu"), after("vu");
    writePictures(before, {0});
    after.write("vuimage_0.jpg", "new picture");
    vuLevelBoard board;
    VUPush push(board, before.path() + "/", "png", "image/png");
    auto viewer = socketPair();
    push.setLeftSocket(viewer.server);
    partReader v(viewer.client.get());
    ASSERT_EQ(v.streamHead(), head);
    ASSERT_EQ(v.next().body, picture(0));

    push.reload(after.path() + "/", "jpg", "image/jpeg");
    EXPECT_TRUE(waitForEnd(viewer.client.get()));
    auto again = socketPair();
    push.setLeftSocket(again.server);
    partReader w(again.client.get());
    ASSERT_EQ(w.streamHead(), head);
    const part p = w.next();
    EXPECT_EQ(p.head, "Content-Type: image/jpeg\r\n");
    EXPECT_EQ(p.body, "new picture");
}

TEST(VuPictures, ALongContentTypeDoesNotCutThePicture)
{
    tempFolder dir("vu");
    writePictures(dir, {0});
    const std::string type = "image/" + std::string(300, 'x');
    vuLevelBoard board;
    VUPush push(board, dir.path() + "/", "png", type);
    auto viewer = socketPair();
    push.setLeftSocket(viewer.server);
    partReader v(viewer.client.get());
    ASSERT_EQ(v.streamHead(), head);
    const part p = v.next();
    EXPECT_EQ(p.head, "Content-Type: " + type + "\r\n");
    EXPECT_EQ(p.body, picture(0));
}

TEST(VuPictures, WithoutPicturesAClientIsClosedAtOnceWithNothingSent)
{
    tempFolder empty("vu");
    vuLevelBoard board;
    // Levels above zero make the choice of "the last picture" matter when there is none to choose.
    board.store(50, 50);
    VUPush push(board, empty.path() + "/", "png", "image/png");
    for (auto side : {&VUPush::setLeftSocket, &VUPush::setRightSocket}) {
        auto viewer = socketPair();
        const auto start = clock_t_::now();
        (push.*side)(viewer.server);
        std::string seen;
        EXPECT_TRUE(waitForEnd(viewer.client.get(), &seen));
        // waitForEnd() alone would accept a close after up to 20 seconds, so the tighter limit is
        // what checks "at once".
        EXPECT_LT(clock_t_::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(seen, "");
    }
}

TEST(VuPictures, AClientThatStopsReadingIsDroppedWhileTheOtherChannelGoesOn)
{
    logCapture log;
    tempFolder dir("vu");
    // 256 KiB is far more than the least socket buffers take, so a client that never reads blocks
    // its sender within the first picture.
    dir.write("vuimage_0.png", picture(0, 256 * 1024));
    vuLevelBoard board;
    VUPush push(board, dir.path() + "/", "png", "image/png");
    loopbackListener listener;
    auto slow = listener.connect("127.0.0.1", true);
    auto other = listener.connect();
    push.setLeftSocket(slow.server);
    push.setRightSocket(other.server);
    partReader r(other.client.get());
    ASSERT_EQ(r.streamHead(), head);
    const std::string big = picture(0, 256 * 1024);
    // Compared inside ASSERT_TRUE because ASSERT_EQ would print both 256 KiB strings on a
    // mismatch.
    ASSERT_TRUE(r.next().body == big);
    std::vector<std::string> texts;
    ASSERT_TRUE(eventually([&] {
        for (auto& t : log.texts()) texts.push_back(t);
        return std::count(texts.begin(), texts.end(), "[VUPUSH] Socket error") == 1;
    }));
    EXPECT_TRUE(waitForEnd(slow.client.get()));
    EXPECT_TRUE(r.next().body == big); // the other channel was never held up

    auto next = socketPair(); // the channel serves its next client
    push.setLeftSocket(next.server);
    partReader n(next.client.get());
    ASSERT_EQ(n.streamHead(), head);
    EXPECT_TRUE(n.next().body == big); // larger than its socket takes at once: it waits for the reader
}

TEST(VuPictures, TheServiceRowHandsThePusherToTheAdminUrls)
{
    tempFolder dir("vu");
    writePictures(dir, {0, 1, 2});
    const auto handOver = std::make_shared<vuPictureHandOver>();
    // The handlers are made while no pusher exists yet, so they have to look it up in handOver on
    // each request. That is how the same `urls` can refuse first and serve later.
    const vuSocketHandlers urls = vuHandlers(handOver);
    auto refused = socketPair();
    ASSERT_EQ(handOver->current(), nullptr);
    urls.vuMeterLeft(nullptr, refused.server);
    std::string seen;
    EXPECT_TRUE(waitForEnd(refused.client.get(), &seen)); // no pusher: closed at once
    EXPECT_EQ(seen, "");

    // The override has to stand before the run starts, since the pusher made there loads its
    // pictures from these settings.
    const configOverride meters{
        {"vuimagedirectory", dir.path() + "/"}, {"vuimagesuffix", "png"}, {"vuimagemimetype", "image/png"}};
    runFixture run;
    registerVuComponents(run.kinds(), handOver);
    processVuLevels().store(0, 2);
    ASSERT_TRUE(run.run.start("VU pictures"));
    ASSERT_NE(run.parts().vu, nullptr);
    ASSERT_NE(handOver->current(), nullptr);
    auto viewer = socketPair();
    urls.vuMeterRight(nullptr, viewer.server);
    partReader v(viewer.client.get());
    ASSERT_EQ(v.streamHead(), head);
    EXPECT_EQ(v.next().body, picture(2));
    run.parts().vu->closeSockets();
    EXPECT_TRUE(waitForEnd(viewer.client.get()));

    // Stopping must clear the hand-over as well as the run's own pointer, or the URL handlers
    // would go on reaching for a pusher that is gone.
    run.run.stop("VU pictures");
    EXPECT_EQ(run.parts().vu, nullptr);
    EXPECT_EQ(handOver->current(), nullptr);
}
