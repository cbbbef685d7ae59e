/*
 * Pins down the plain values that the rest of the configuration code builds on. Each record is
 * checked twice, once default-constructed and once with distinct constructor arguments, so that a
 * swapped or dropped argument shows. The endpoint record is then copied and changed to show that
 * copies are independent. Last come the fixed texts, which must stay the same however a caller
 * treats its own copy.
 */
#include "config/config.h"

#include <gtest/gtest.h>

namespace {

TEST(Records, DjAccountDefaultsAndConstructor)
{
    const djMapInfo d;
    EXPECT_EQ(d.priority, 1);
    EXPECT_EQ(d.banTime, 0);
    EXPECT_EQ(d.login.hideAsString(), "dj");
    EXPECT_EQ(d.password.hideAsString(), config::builtInDjPassword());
    EXPECT_FALSE(d.enabled);
    EXPECT_FALSE(d.cFlag);
    EXPECT_FALSE(d.archive);

    const djMapInfo e(5, "alice", "secret");
    EXPECT_EQ(e.priority, 5);
    EXPECT_EQ(e.login.hideAsString(), "alice");
    EXPECT_EQ(e.password.hideAsString(), "secret");
    EXPECT_EQ(e.banTime, 0);
    EXPECT_FALSE(e.enabled || e.cFlag || e.archive);
}

TEST(Records, StreamConfigDefaultsAndConstructor)
{
    const config::streamConfig s;
    EXPECT_EQ(s.id, 1u);
    EXPECT_EQ(s.port, 8000);
    EXPECT_EQ(s.protocol, config::PROTO_CORVANE1);
    EXPECT_TRUE(s.password.empty() && s.auth.empty() && s.server.empty());

    const config::streamConfig t(7, 8010, "src", config::PROTO_PLRN21, "auth", "10.0.0.1");
    EXPECT_EQ(t.id, 7u);
    EXPECT_EQ(t.port, 8010);
    EXPECT_EQ(t.password.hideAsString(), "src");
    EXPECT_EQ(t.protocol, config::PROTO_PLRN21);
    EXPECT_EQ(t.auth.hideAsString(), "auth");
    EXPECT_EQ(t.server.hideAsString(), "10.0.0.1");
}

TEST(Records, EndpointCopyReplacesEveryFieldAndSharesNothing)
{
    config::endpointInfo_t a;
    a.endpointName = "studio";
    a.encoderInfo = {"mp3", 128000, 44100, 2, 3, 1};
    a.networkInfo.protocol = config::PROTO_PLRN2;
    a.networkInfo.server = "host";
    a.networkInfo.port = 40000;
    a.networkInfo.password = "pw";
    a.networkInfo.plrnStreamID = 4;
    a.networkInfo.plrnUserID = "user";
    a.networkInfo.plrnAuth = "auth";
    a.networkInfo.plrnRadioMetadata = true;
    a.networkInfo.plrnNewMetadata = true;

    config::endpointInfo_t b;
    // b starts with values of its own, so the assignment has to overwrite old contents and not
    // just fill empty fields.
    b.endpointName = "other";
    b.networkInfo.server = "elsewhere";
    b = a;
    EXPECT_EQ(b, a);
    // Changing b after the copy would show through in a if the two shared string storage.
    b.endpointName += "2";
    b.networkInfo.server = "changed";
    EXPECT_EQ(a.endpointName.hideAsString(), "studio");
    EXPECT_EQ(a.networkInfo.server.hideAsString(), "host");
    EXPECT_EQ(a.networkInfo.port, 40000);
}

TEST(FixedTexts, VersionProgramNameAndEmpty)
{
    uniString::utf8 v = versionString();
    EXPECT_EQ(v.hideAsString(), "2.0.0.51");
    v += "x";
    EXPECT_EQ(versionString().hideAsString(), "2.0.0.51");
    EXPECT_EQ(programName().hideAsString(), "cvmixd");
    // Equal addresses mean that both calls return a reference to one lasting object, not a fresh
    // temporary.
    EXPECT_EQ(&programName(), &programName());
    EXPECT_TRUE(emptyUtf8String().empty());
}

} // namespace
