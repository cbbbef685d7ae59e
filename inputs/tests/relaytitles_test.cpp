// The relay's titles in a running service go to the run's current-source
// provider as titles of the relay source, and follow whether it is on the air.

#include "inputs/relaytitles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

class recordingSources : public currentSourceProvider {
public:
    source_t which() override { return current; }
    void distributeMetadata(const metadataSink::metaEntry& entry, const source_t& source, bool crossfade) override
    {
        posted.push_back({entry.title.hideAsString(), source, crossfade});
    }
    void restoreLastMetadata(const source_t&, bool, bool) override {}
    void clearLastMetadata(const source_t& source) override { forgotten.push_back(source); }

    struct post {
        std::string title;
        source_t source;
        bool crossfade;
    };
    source_t current = source_t::S_DISK();
    std::vector<post> posted;
    std::vector<source_t> forgotten;
};

TEST(serviceRelayTitles, postsAsTheRelaySourceAndSeesItOnTheAir)
{
    recordingSources sources;
    std::atomic<currentSourceProvider*> registered{&sources};
    serviceRelayTitles titles(registered);

    EXPECT_FALSE(titles.relayOnAir());
    sources.current = source_t::S_RELAY();
    EXPECT_TRUE(titles.relayOnAir());

    metadataSink::metaEntry entry;
    entry.title = "Artist - Song";
    titles.post(entry);
    ASSERT_EQ(sources.posted.size(), 1u);
    EXPECT_EQ(sources.posted[0].title, "Artist - Song");
    EXPECT_TRUE(sources.posted[0].source == source_t::S_RELAY());
    EXPECT_FALSE(sources.posted[0].crossfade);
    // An ended connection forgets the relay's last title, and only the relay's.
    titles.forget();
    ASSERT_EQ(sources.forgotten.size(), 1u);
    EXPECT_TRUE(sources.forgotten[0] == source_t::S_RELAY());
}

// The relay is made before the run's provider: titles go to whichever is
// registered when they come, and nowhere while none is.
TEST(serviceRelayTitles, followTheProviderTheRunRegisters)
{
    std::atomic<currentSourceProvider*> registered{nullptr};
    serviceRelayTitles titles(registered);
    metadataSink::metaEntry entry;
    entry.title = "Before";
    EXPECT_FALSE(titles.relayOnAir());
    titles.post(entry);
    titles.forget();

    recordingSources sources;
    sources.current = source_t::S_RELAY();
    registered = &sources;
    EXPECT_TRUE(titles.relayOnAir());
    entry.title = "After";
    titles.post(entry);
    ASSERT_EQ(sources.posted.size(), 1u);
    EXPECT_EQ(sources.posted[0].title, "After");

    registered = nullptr;
    EXPECT_FALSE(titles.relayOnAir());
    titles.post(entry);
    titles.forget();
    EXPECT_EQ(sources.posted.size(), 1u);
    EXPECT_TRUE(sources.forgotten.empty());
}

} // namespace
