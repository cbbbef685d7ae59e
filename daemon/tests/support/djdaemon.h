#pragma once
// Test support: a test of the real daemon with DJ ports. Its folder and log,
// a free DJ port pair and the daemon itself, ended with SIGTERM after the test
// (exit 0 expected). The loopback server it streams to and what receives from
// that server are the test's, declared receiver first.

#include "core/tests/fixtures/subprocess.h"
#include "inputs/tests/support/djonair.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>

namespace djdaemon {

const std::string daemonPath = std::string(CVMIXD_BINARY_DIR) + "/daemon/cvmixd";

class test : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    void TearDown() override
    {
        if (!child) return;
        ::kill(child->pid(), SIGTERM);
        EXPECT_EQ(child->wait(std::chrono::seconds(15)), 0) << testproc::readFile(log);
    }

    testproc::tempDir dir;
    const std::string log = dir.file("d.log");
    const int djPort = djonair::freeDJPortPair();
    std::optional<testproc::childProcess> child;
};

} // namespace djdaemon
