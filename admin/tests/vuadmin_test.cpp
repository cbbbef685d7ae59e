// The VU meters behind the real admin server: the server is made with the VU
// handlers over the VU pictures row's hand-over, the streams and pictures made
// over the run's link hand it their listener, so a client of the admin port
// gets the value stream of the audio decoded and the picture of its level.

#include "admin/apiserver.h"
#include "admin/tests/support/configoverride.h"
#include "admin/tests/vutestpeer.h"
#include "admin/tests/vutestpng.h"
#include "admin/vuhandlers.h"
#include "admin/vulevels.h"
#include "admin/vuservice.h"
#include "audio/link.h"
#include "core/tests/support/tempfolder.h"
#include "engine/tests/support/runfixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace vutest;

namespace {

// A client of the admin port that sends one GET.
fdOwner get(int port, const std::string& target)
{
    fdOwner fd(socketOps::createTCPSocketTHROW());
    socketOps::connectTHROW(fd.get(), "127.0.0.1", port);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        throw std::runtime_error("request not sent");
    return fd;
}

apiServices withOptions()
{
    apiServices s;
    s.options = &gConfig;
    return s;
}

apiServer::settings withVu(const std::shared_ptr<vuPictureHandOver>& pictures)
{
    apiServer::settings s;
    s.vu = vuHandlers(pictures);
    return s;
}

class vuAdminTest : public testing::Test {
protected:
    vuAdminTest()
    {
        for (int n = 0; n < 3; ++n) pictures.write("vuimage_" + std::to_string(n) + ".png", picture(n));
        registerVuComponents(run.kinds(), pictureHandOver);
        run.parts().link = link.get();
        std::string address;
        server.listenerAddress(address, port);
    }
    void SetUp() override
    {
        ASSERT_TRUE(run.run.start("VU pictures"));
        ASSERT_TRUE(run.run.start("VU streams"));
        ASSERT_NE(run.parts().vu, nullptr);
    }
    ~vuAdminTest() override
    {
        run.run.shutDown(); // the level streams stop and join with their row
        run.parts().link = nullptr;
        allowVuLevelStreams(nullptr); // the process's streams accept again for the next test
    }
    static std::string picture(int n)
    {
        return pngPicture(4, 2, [n](int, int) { return rgb{static_cast<uint8_t>(n), 0, 0}; });
    }

    // A block of constant stereo magnitude through the link.
    void play(int left, int right)
    {
        std::vector<int16_t> pcm;
        for (int i = 0; i < 4410; ++i) {
            pcm.push_back(static_cast<int16_t>(i % 2 ? -left : left));
            pcm.push_back(static_cast<int16_t>(i % 2 ? -right : right));
        }
        link->setDecodedData(44100, 2, reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2);
    }

    tempFolder pictures{"vu-admin"};
    const configOverride meters{
        {"vuimagedirectory", pictures.path() + "/"}, {"vuimagesuffix", "png"}, {"vuimagemimetype", "image/png"}};
    std::unique_ptr<decoderEncoderLink> link = std::make_unique<decoderEncoderLink>();
    runFixture run;
    apiOperationTable operations;
    const std::shared_ptr<vuPictureHandOver> pictureHandOver = std::make_shared<vuPictureHandOver>();
    apiServer server{0, operations, withOptions(), withVu(pictureHandOver)};
    int port = 0;
};

} // namespace

TEST_F(vuAdminTest, VuBinStreamsTheLevelsOfTheDecodedAudio)
{
    fdOwner client = get(port, "/vu.bin?period=10");
    std::string pending;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: misc/cv-vu\r\n\r\n";
    ASSERT_EQ(readExactly(client.get(), head.size(), pending), head);
    play(32767, 563);
    const std::string frame = "\xA5\x66\x01";
    EXPECT_EQ(readExactly(client.get(), 3, pending), frame);
    EXPECT_EQ(readExactly(client.get(), 3, pending), frame);

    fdOwner refused = get(port, "/vu.bin?period=0");
    std::string reply;
    EXPECT_TRUE(waitForEnd(refused.get(), &reply));
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply;
}

TEST_F(vuAdminTest, TheMeterUrlsShowThePictureOfTheirChannel)
{
    play(29491, 0); // levels 99 and 0: the last picture and the first
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=qorvblendix\r\n";
    const std::string part = "\r\n--qorvblendix\r\nContent-Type: image/png\r\n\r\n";
    for (const auto& [url, n] : std::vector<std::pair<std::string, int>>{{"/vumeterleft", 2}, {"/vumeterright", 0}}) {
        SCOPED_TRACE(url);
        fdOwner client = get(port, url);
        std::string pending;
        EXPECT_EQ(readExactly(client.get(), head.size() + part.size() + picture(n).size(), pending),
                  head + part + picture(n));
    }

    run.run.stop("VU pictures"); // no pusher: the URL closes at once
    EXPECT_EQ(run.parts().vu, nullptr);
    fdOwner closed = get(port, "/vumeterleft");
    std::string seen;
    EXPECT_TRUE(waitForEnd(closed.get(), &seen));
    EXPECT_EQ(seen, "");
}

TEST_F(vuAdminTest, AMeterWithoutPicturesClosesAtOnce)
{
    tempFolder none("vu-admin-none");
    run.parts().vu->reload(none.path() + "/", "png", "image/png");
    for (const char* url : {"/vumeterleft", "/vumeterright"}) {
        SCOPED_TRACE(url);
        const auto start = clock_t_::now();
        fdOwner client = get(port, url);
        std::string seen;
        EXPECT_TRUE(waitForEnd(client.get(), &seen));
        EXPECT_LT(clock_t_::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(seen, "");
    }
}
