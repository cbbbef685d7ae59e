/*
 * Checks that copying, assigning or moving a metadata set onto itself changes nothing. Each case
 * is a function applied to a fresh set of two entries, and keys() writes the set out as text
 * before and after for comparison.
 */
#include "metadata/metadata.h"
#include "metadata/valuefactory.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

std::vector<std::string> keys(const metadata& m)
{
    std::vector<std::string> r;
    m.forEach([&](const std::string& k, const metadata::metaValue_base* v) {
        r.push_back(k + "=" + metadata::valueToString(v).hideAsString());
    });
    return r;
}

} // namespace

// Every way a set can be made from itself leaves it as it was, without the
// encoder stamp that a copy adds.
TEST(MetadataCopy, FromItselfLeavesTheSetUnchanged)
{
    const struct {
        const char* how;
        void (*apply)(metadata&);
    } cases[] = {
        {"copy", [](metadata& m) { m.copy(m); }},
        {"assign", [](metadata& m) {
             // Going through a reference makes this a self-assignment that compilers are less
             // likely to warn about than a plain m = m.
             const metadata& same = m;
             m = same;
         }},
        {"move", [](metadata& m) {
             metadata& same = m;
             m = std::move(same);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        metadata m;
        m.insert("TIT2", makeMetaValue("TIT2", {"Song"}));
        m.insert("TXXX", makeMetaValue("TXXX", {"replaygain_track_gain", "-7.35 db"}));
        const std::vector<std::string> before = keys(m);
        // Guards against comparing two empty lists, which would be equal whatever the operation
        // did.
        ASSERT_EQ(before.size(), 2u);
        c.apply(m);
        EXPECT_EQ(keys(m), before);
        double gain = 0;
        EXPECT_TRUE(m.getReplayGain(gain));
        EXPECT_DOUBLE_EQ(gain, -7.35);
    }
}
