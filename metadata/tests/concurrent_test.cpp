#include "metadata/filenamepattern.h"
#include "metadata/id3tags.h"
#include "metadata/tests/support/id3fixtures.h"
#include "metadata/vorbiscomments.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace id3fixture;

// The readers of several threads share only the value factory, the key
// strings and the comment table, all built on first use: the first uses race here.
TEST(TagReadersOnManyThreads, ShareOnlyReadOnlyTables)
{
    const std::string file = tag(4, text(4, "TIT2", "T") + text(4, "TCON", "(17)") + text(4, "TRCK", "1/2") +
                                        text(4, "TDRC", "2011-04-02")) +
                             std::string(64, '\xAA');
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                metadata md;
                uint32_t size = 0, offset = 0;
                const bool ok = readID3Tags("x.mp3", reinterpret_cast<const unsigned char*>(file.data()), file.size(),
                                            size, offset, md);
                metadata ogg;
                readOggComments({"TITLE=T", "TRACKNUMBER=1"}, ogg);
                if (ok && md.getValueString(metadata::YEAR()) == "2011" && ogg.getValueString(metadata::NAME()) == "T")
                    ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 8 * 50);
}

// Title threads share the compiled file-name patterns: more patterns than
// are kept, so compiling, dropping and matching race here.
TEST(PatternCacheOnManyThreads, EachCallGetsItsOwnMatch)
{
    constexpr int patterns = 6;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const std::string k = std::to_string((t + i) % patterns);
                const std::string artist = "A" + std::to_string(t), name = "N" + std::to_string(i);
                try {
                    const auto tokens = parseFilename("%R -" + k + "- %N", artist + " -" + k + "- " + name);
                    if (tokens.size() == 2 && tokens.at("TPE1") == artist && tokens.at("TIT2") == name) ++good;
                } catch (const std::exception&) {
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 8 * 200);
}

} // namespace
