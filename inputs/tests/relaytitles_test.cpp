// The relay's titles in a running service go to the run's current-source
// provider as titles of the relay source, and follow whether it is on the air.

#include "inputs/relaytitles.h"

#include "engine/tests/support/titlerecorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

TEST(serviceRelayTitles, postsAsTheRelaySourceAndSeesItOnTheAir)
{
    fakes::titleRecorder sources;
    std::atomic<currentSourceProvider*> registered{&sources};
    serviceRelayTitles titles(registered);

    EXPECT_FALSE(titles.relayOnAir());
    sources.set(source_t::S_RELAY());
    EXPECT_TRUE(titles.relayOnAir());

    metadataSink::metaEntry entry;
    entry.title = "Artist - Song";
    titles.post(entry);
    ASSERT_EQ(sources.posts().size(), 1u);
    EXPECT_EQ(sources.posts()[0].title, "Artist - Song");
    EXPECT_TRUE(sources.posts()[0].source == source_t::S_RELAY());
    EXPECT_FALSE(sources.posts()[0].crossfade);
    // An ended connection forgets the relay's last title, and only the relay's.
    titles.forget();
    ASSERT_EQ(sources.forgotten().size(), 1u);
    EXPECT_TRUE(sources.forgotten()[0] == source_t::S_RELAY());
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

    fakes::titleRecorder sources;
    sources.set(source_t::S_RELAY());
    registered = &sources;
    EXPECT_TRUE(titles.relayOnAir());
    entry.title = "After";
    titles.post(entry);
    ASSERT_EQ(sources.posts().size(), 1u);
    EXPECT_EQ(sources.posts()[0].title, "After");

    registered = nullptr;
    EXPECT_FALSE(titles.relayOnAir());
    titles.post(entry);
    titles.forget();
    EXPECT_EQ(sources.posts().size(), 1u);
    EXPECT_TRUE(sources.forgotten().empty());
}

} // namespace
