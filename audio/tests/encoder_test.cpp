/*
 * Encoders are followed from registration with a decoder link, through the thread that takes PCM
 * from it, to the encoded bytes in their output buffer. The usual order is to build the encoder,
 * call linkTo, start it, hand PCM in with setDecodedData, and wait for an effect that can be seen
 * from outside. Stopping goes through the flag set by setkill, which ends the waits for PCM and
 * for output room, after which the thread can be joined. Two tests count context switches to tell
 * a wait that sleeps from one that polls.
 */
#include "audio/encoders/encoder.h"

#include "core/runflag.h"
#include "audio/link.h"
#include "audio/tests/support/testcodecs.h"

#include "core/tests/support/logcapture.h"
#include "core/tests/support/wakeups.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using testcodecs::waitUntil;

namespace {

using threadedEncoder = specific_encoder<testEncoder>;

// Exposes the thread-side helpers of encoderBase.
class probeEncoder : public testEncoder {
public:
    using testEncoder::testEncoder;
    using encoderBase::pcmConsumed;
    using encoderBase::waitForPcm;
    using encoderBase::writeOutput;
};

// Picks the link's own records out of the captured log, so that other messages do not disturb the
// counts. Searching backwards from position 0 can match only at the start, which makes it a prefix
// test.
std::vector<std::string> linkRecords(logCapture& log)
{
    std::vector<std::string> link;
    for (const auto& t : log.texts())
        if (t.rfind("[LINK] ", 0) == 0) link.push_back(t);
    return link;
}

// Stops and joins a started encoder at the end of a test.
struct joinAtEnd {
    // Held by reference, so the guard must be declared after the encoder and is then destroyed
    // before it. It also runs when a failed ASSERT leaves the test early, where a thread still
    // running would outlive the data it uses.
    abstractEncoder& encoder;
    ~joinAtEnd()
    {
        // The flag stays up until the join returns; cleared sooner, the thread could miss it and
        // the join would not end.
        setkill(true);
        encoder.join();
        setkill(false);
    }
};

} // namespace

// Registration is a separate step after construction, is refused with logic_error when repeated or
// when the encoder was built with false, and ends with the encoder's destructor. The inner scope
// makes that last part visible while the link is still alive.
TEST(Encoder, LinkedEncoderRegistersForItsLifeOnly)
{
    audioPath path;
    {
        testEncoder linked(true, 32000, 1);
        testEncoder loose(false, 32000, 1);
        EXPECT_EQ(path.link->encoderCount(), 0u); // its owner registers it, not its constructor
        linked.linkTo(*path.link);
        EXPECT_THROW(linked.linkTo(*path.link), std::logic_error);
        EXPECT_THROW(loose.linkTo(*path.link), std::logic_error);
        EXPECT_TRUE(linked.isLinked());
        EXPECT_FALSE(loose.isLinked());
        EXPECT_EQ(path.link->encoderCount(), 1u);
        EXPECT_EQ(path.link->encoderDataAvailable(&linked), 0u);
        // Asking about an encoder that is not registered is an error, not an answer of 0 bytes.
        EXPECT_THROW(path.link->encoderDataAvailable(&loose), std::logic_error);
    }
    EXPECT_EQ(path.link->encoderCount(), 0u);
}

TEST(Encoder, StreamEncoderRegistersWithTheLinkItIsHanded)
{
    decoderEncoderLink handed;
    decoderEncoderLink other;
    config::endpointInfo_t endpoint;
    endpoint.encoderInfo = {"mp3", 128000, 44100, 2, 0, 0};
    {
        const std::unique_ptr<abstractEncoder> stream = createStreamEncoder(endpoint, handed);
        ASSERT_TRUE(stream);
        EXPECT_EQ(handed.encoderCount(), 1u);
        EXPECT_EQ(other.encoderCount(), 0u);
        // The global link is null while the stream encoder is registered, so the registration can
        // only have gone through the argument.
        EXPECT_EQ(gDecoderEncoderLink, nullptr);
    }
    EXPECT_EQ(handed.encoderCount(), 0u);
    testEncoder fileEncoder(false, 44100, 2); // a file encoder needs none
    EXPECT_FALSE(fileEncoder.isLinked());
}

TEST(Encoder, RefusedRegistrationLeavesNoRecord)
{
    audioPath path;
    testEncoder six(true, 44100, 6);
    EXPECT_THROW(six.linkTo(*path.link), std::runtime_error); // no such format for the resampler
    // A linkTo that throws must take back whatever it had begun, or the link would go on counting
    // an encoder that cannot be served.
    EXPECT_EQ(path.link->encoderCount(), 0u);
}

// Records are kept per encoder object and not per format: two encoders with equal rate, channels
// and bitrate each get their own output buffer.
TEST(Encoder, EqualSettingsGiveSeparateRecordsAndBuffers)
{
    audioPath path;
    threadedEncoder a(true, 44100, 2, 96000);
    threadedEncoder b(true, 44100, 2, 96000);
    a.linkTo(*path.link);
    b.linkTo(*path.link);
    EXPECT_EQ(path.link->encoderCount(), 2u);
    EXPECT_NE(&a.getBufferReference(), &b.getBufferReference());
    abstractEncoder& asEndpoint = a;
    EXPECT_EQ(asEndpoint.getBitrate(), 96000);
    // The qualified call bypasses virtual dispatch, so this compares the buffer seen through the
    // base class with the one of the wrapped codec.
    EXPECT_EQ(&asEndpoint.getBufferReference(), &a.testEncoder::getBufferReference());
}

TEST(Encoder, ThreadTakesPcmFromTheLinkAndWritesItsOutput)
{
    audioPath path;
    auto encoder = std::make_unique<threadedEncoder>(true, 44100, 2);
    encoder->linkTo(*path.link);
    encoder->writeToOutput(true);
    encoder->setChunk(1000); // several steps per piece
    abstractEncoder& endpoint = *encoder;
    endpoint.start();
    joinAtEnd stop{endpoint};
    ASSERT_TRUE(waitUntil([&] { return encoder->setupCalls() == 1; }));
    // 4410 bytes are 1102 stereo frames of 4 bytes plus 2 bytes over, which is why 4408 are
    // expected in the output.
    std::vector<char> pcm(4410);
    // As bytes these values repeat only every 256 positions, so a step that was dropped, doubled
    // or swapped would show in the comparison.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>(i * 7);
    path.link->setDecodedData(44100, 2, pcm.data(), pcm.size());
    path.link->waitForEncoders();
    ASSERT_TRUE(waitUntil([&] { return endpoint.getBufferReference().readAvail() == 4408; }));
    std::vector<char> out(4408);
    endpoint.getBufferReference().read(out.data(), 4408);
    EXPECT_EQ(out, std::vector<char>(pcm.begin(), pcm.begin() + 4408)); // whole frames only
}

TEST(Encoder, ThreadShowsTheNameItWasGiven)
{
    audioPath path;
    auto encoder = std::make_unique<threadedEncoder>(true, 44100, 2);
    encoder->linkTo(*path.link);
    abstractEncoder& endpoint = *encoder;
    // The name is set before the start, so that the new thread can take it on as it begins.
    endpoint.setThreadName("enc7");
    endpoint.start();
    joinAtEnd stop{endpoint};
    // Setup having been called proves that the thread is running, so its entry can be looked for.
    ASSERT_TRUE(waitUntil([&] { return encoder->setupCalls() == 1; }));
    bool found = false;
    // Linux lists each thread of the process here and gives its name in comm. The search goes over
    // the whole list because the test does not know the thread's id.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        found = found || name == "enc7";
    }
    EXPECT_TRUE(found);
}

TEST(Encoder, StartingTwiceIsRefusedAndTheFirstThreadRunsOn)
{
    audioPath path;
    threadedEncoder encoder(true, 44100, 2);
    encoder.linkTo(*path.link);
    encoder.start();
    joinAtEnd stop{encoder};
    try {
        encoder.start();
        FAIL() << "started twice";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "thread::start() - Already exists");
    }
    const std::vector<char> pcm(400, 1);
    path.link->setDecodedData(44100, 2, pcm.data(), pcm.size());
    // The bytes can only be taken by the first thread, so the refused second start has neither
    // stopped nor replaced it.
    ASSERT_TRUE(waitUntil([&] { return encoder.bytesTaken() == 400; }));
}

// A thread that ends by itself leaves its encoder registered but counted as dead. The 400 bytes it
// never took still show as available, yet allEncodersConsumed is true, because a dead encoder is
// left out of that question.
TEST(Encoder, EndedThreadLeavesTheLinksWait)
{
    audioPath path;
    logCapture log;
    threadedEncoder encoder(true, 44100, 2);
    encoder.linkTo(*path.link);
    encoder.failAfter(1);
    encoder.start();
    const std::vector<char> pcm(400, 1);
    path.link->setDecodedData(44100, 2, pcm.data(), pcm.size());
    ASSERT_TRUE(waitUntil([&] { return path.link->deadEncoderCount() == 1; }));
    EXPECT_EQ(path.link->encoderDataAvailable(&encoder), 400u); // never taken
    EXPECT_TRUE(path.link->allEncodersConsumed());
    encoder.join();
    EXPECT_EQ(linkRecords(log).size(), 1u);
    // Its piece is not rewritten any more; decoding goes on.
    path.link->setDecodedData(44100, 2, pcm.data(), pcm.size());
    // This would block for good if the link still waited for the dead encoder.
    path.link->waitForEncoders();
}

TEST(Encoder, ThreadEndedByTheStopFlagIsNotReported)
{
    audioPath path;
    logCapture log;
    threadedEncoder encoder(true, 44100, 2);
    encoder.linkTo(*path.link);
    encoder.start();
    setkill(true);
    encoder.join();
    // An ordered stop counts as dead just like a failure; the difference is that no record is
    // logged.
    EXPECT_EQ(path.link->deadEncoderCount(), 1u);
    EXPECT_TRUE(linkRecords(log).empty());
}

// One thread goes through both blocking helpers in turn. Once the flag is set, waitForPcm returns
// 0 and writeOutput returns false, each adding one to the results. The 4-byte buffer is full and
// has no reader, so nothing but the flag can end the second wait.
TEST(Encoder, WaitsEndOnTheStopFlag)
{
    audioPath path;
    probeEncoder encoder(true, 44100, 2);
    encoder.linkTo(*path.link);
    std::atomic<int> results{0};
    std::thread waiter([&] {
        const char* data = nullptr;
        if (encoder.waitForPcm(data) == 0) ++results;
        encoderBuffer full(4);
        full.write("abcd", 4);
        if (!probeEncoder::writeOutput(full, "e", 1)) ++results;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    setkill(true);
    waiter.join();
    // Cleared only after the join, since the second wait may begin after the flag was set and must
    // still find it.
    setkill(false);
    EXPECT_EQ(results.load(), 2);
}

TEST(Encoder, OutputWaitsForRoomAndRefusesWhatCanNeverFit)
{
    encoderBuffer out(8);
    // 9 bytes can never fit a buffer of 8, so this throws at once instead of waiting for room that
    // cannot come.
    EXPECT_THROW(probeEncoder::writeOutput(out, "123456789", 9), std::runtime_error);
    // With 6 of 8 bytes used, the 4 bytes written below have to wait. Reading 4 leaves 2, the
    // write then fits, and 6 are available at the end.
    out.write("123456", 6);
    std::atomic<bool> written{false};
    std::atomic<long> switches{-1};
    std::thread writer([&] {
        // Both readings are taken on the writer thread itself, around the one call, so the
        // sleeping of the test thread is not mixed in.
        const long before = threadContextSwitches();
        written = probeEncoder::writeOutput(out, "abcd", 4);
        switches = threadContextSwitches() - before;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(written.load());
    char drain[4];
    out.read(drain, 4);
    writer.join();
    EXPECT_TRUE(written.load());
    EXPECT_EQ(out.readAvail(), 6u);
    EXPECT_LE(switches.load(), blockingWaitSwitches) << "it sleeps until the reader takes, not in 2 ms steps";
}

// The wait for PCM sleeps until the link hands a piece on: a fifth of a second
// costs a switch or two, not the hundred of a 2 ms poll.
TEST(Encoder, WaitForPcmSleepsUntilAPieceIsReady)
{
    audioPath path;
    probeEncoder encoder(true, 44100, 1);
    encoder.linkTo(*path.link);
    std::atomic<long> switches{-1};
    std::atomic<unsigned long> got{0};
    std::thread thread([&] {
        const char* data = nullptr;
        const long before = threadContextSwitches();
        got = encoder.waitForPcm(data);
        switches = threadContextSwitches() - before;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(got.load(), 0u);
    const std::vector<char> pcm(100, 3);
    path.link->setDecodedData(44100, 1, pcm.data(), pcm.size());
    // Joining first makes sure both results have been stored before they are checked.
    thread.join();
    EXPECT_EQ(got.load(), 100u);
    EXPECT_LE(switches.load(), blockingWaitSwitches);
}

// A piece can be used up in parts: after 60 of 100 bytes waitForPcm offers the remaining 40
// without needing new data. Consuming 41 is refused and changes nothing, as the 40 can still be
// consumed afterwards.
TEST(Encoder, HelpersTakeAndReleaseTheLinksPiece)
{
    audioPath path;
    probeEncoder encoder(true, 44100, 1);
    encoder.linkTo(*path.link);
    const std::vector<char> pcm(100, 3);
    path.link->setDecodedData(44100, 1, pcm.data(), pcm.size());
    const char* data = nullptr;
    ASSERT_EQ(encoder.waitForPcm(data), 100u);
    EXPECT_EQ(data[99], 3);
    encoder.pcmConsumed(60);
    EXPECT_EQ(encoder.waitForPcm(data), 40u);
    EXPECT_THROW(encoder.pcmConsumed(41), std::logic_error);
    encoder.pcmConsumed(40);
    EXPECT_TRUE(path.link->allEncodersConsumed());
    probeEncoder loose(false, 44100, 1);
    // An encoder without a link has nothing to wait on, so it throws instead of blocking.
    EXPECT_THROW(loose.waitForPcm(data), std::logic_error);
}
