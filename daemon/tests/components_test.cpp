// The daemon's rows: every subsystem's kinds in the order the run starts
// them, and the engine's recording stand-ins in the same places, so that the
// engine's order and hand-over tests speak of the daemon's own order.

#include "daemon/components.h"

#include "engine/componentapi.h"
#include "engine/tests/support/fakecomponents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

std::vector<std::pair<std::string, runPhase>> startOrder(const componentKinds& kinds)
{
    std::vector<std::pair<std::string, runPhase>> order;
    for (const componentKind& row : kinds.rows) order.emplace_back(row.name, row.phase);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return order;
}

TEST(DaemonRows, EveryKindInItsPhase)
{
    componentKinds kinds;
    registerServiceComponents(kinds);
    std::vector<std::string> names;
    for (const auto& [name, phase] : startOrder(kinds)) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"DJ manager", "Endpoints", "VU pictures", "ReplayGain calculator",
                                               "Capture", "Relay", "DJ server", "Flash policy server",
                                               "Special files", "Admin server", "VU streams"}));
    EXPECT_TRUE(static_cast<bool>(kinds.installLogElements));

    // Only the listeners may fail without ending the run; three kinds restart by message.
    for (const componentKind& row : kinds.rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.mayFail, row.name == "DJ server" || row.name == "Flash policy server");
        const msg_t::msgCode_t restart = row.name == "DJ server"             ? msg_t::DJ_RESTART
                                         : row.name == "Flash policy server" ? msg_t::FLASHPOLICYSERVER_RESTART
                                         : row.name == "Admin server"        ? msg_t::ADMIN_RESTART
                                                                             : msg_t::NONE;
        EXPECT_EQ(row.restartOn, restart);
    }
}

TEST(DaemonRows, TheEngineFakesStandInTheSamePlaces)
{
    componentKinds daemon;
    registerServiceComponents(daemon);
    componentKinds fake;
    fakes::installAll(fake, source_t::S_DISK());
    for (const componentKind& row : daemon.rows) {
        SCOPED_TRACE(row.name);
        const componentKind* stand = fake.find(row.name);
        ASSERT_NE(stand, nullptr);
        EXPECT_EQ(stand->phase, row.phase);
        EXPECT_EQ(stand->mayFail, row.mayFail);
        EXPECT_EQ(stand->restartOn, row.restartOn);
    }
}

} // namespace
