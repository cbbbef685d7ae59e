// The daemon's rows, read from its own table: every kind well formed, and the
// engine's recording stand-ins, where they stand for a kind of the daemon,
// in its place, so that the engine's order and hand-over tests speak of the
// daemon's own order. A new row needs no edit here.

#include "daemon/components.h"

#include "engine/componentapi.h"
#include "engine/tests/support/fakecomponents.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

componentKinds daemonRows()
{
    componentKinds kinds;
    registerServiceComponents(kinds);
    return kinds;
}

TEST(DaemonRows, EveryKindIsWellFormed)
{
    const componentKinds kinds = daemonRows();
    ASSERT_FALSE(kinds.rows.empty());
    EXPECT_TRUE(static_cast<bool>(kinds.installLogElements));
    std::set<std::string> names;
    for (const componentKind& row : kinds.rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(row.name.empty());
        EXPECT_TRUE(names.insert(row.name).second) << "two rows of one name: the second replaces the first";
        EXPECT_TRUE(static_cast<bool>(row.make));
        // Only a listener may fail and leave the run going without it.
        if (row.mayFail) {
            EXPECT_EQ(row.phase, runPhase::listeners);
        }
        // The run's own parts come from the run; no subsystem adds them.
        EXPECT_NE(row.phase, runPhase::ownParts);
    }
}

TEST(DaemonRows, TheEngineFakesStandInTheirPlaces)
{
    const componentKinds daemon = daemonRows();
    componentKinds fake;
    fakes::installAll(fake, source_t::S_DISK());
    size_t standIns = 0;
    for (const componentKind& row : daemon.rows) {
        const componentKind* stand = fake.find(row.name);
        if (!stand) continue;
        ++standIns;
        SCOPED_TRACE(row.name);
        EXPECT_EQ(stand->phase, row.phase);
        EXPECT_EQ(stand->mayFail, row.mayFail);
        EXPECT_EQ(stand->restartOn, row.restartOn);
        EXPECT_EQ(static_cast<bool>(stand->started), static_cast<bool>(row.started));
        EXPECT_EQ(static_cast<bool>(stand->stopped), static_cast<bool>(row.stopped));
    }
    // The kinds the engine's tests name, at the least.
    for (const char* name : {"DJ manager", "Endpoints", "ReplayGain calculator", "DJ server", "Admin server"})
        EXPECT_NE(daemon.find(name), nullptr) << name;
    EXPECT_GE(standIns, 5u);
}

} // namespace
