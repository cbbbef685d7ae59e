/*
 * Checks the logger from its queue to its elements: records are posted from one or more threads,
 * the logger thread takes them out in order and hands each to the elements in the order they were
 * added. Test elements write each call into a shared journal, which is compared once the thread
 * has been joined. A done record ends a run but keeps the elements and the rest of the queue, so a
 * logger can be started again. The last test covers a thread that dies, after which records go to
 * the console until the next start.
 */
#include "core/logger.h"

#include "core/tests/support/consolecapture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using OVN_logger::message;
using uniString::utf8;

// "%Y-%m-%d %H:%M:%S": digits everywhere except the fixed separators.
bool looksLikeStamp(const std::string& s)
{
    // A "d" stands for any digit and other characters for themselves. Only the shape is checked,
    // so a month 99 would pass.
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    if (s.size() != shape.size()) return false;
    // isdigit() is undefined for negative values, hence the cast to unsigned char.
    for (size_t i = 0; i < s.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
    return true;
}

// A record without a "msg" field gives an empty string instead of an error.
std::string text(const message& m)
{
    const auto it = m.getFields().find(utf8("msg"));
    return it == m.getFields().end() ? std::string() : it->second.hideAsString();
}

// Every element call of a test, in the order the logger thread made them.
using journal_t = std::vector<std::string>;

// Notes each call before it throws, so the journal also shows the calls that failed. The
// destructor writes to the journal too, so a test must declare the journal before the logger that
// owns the element.
class recordingElement : public OVN_logger::element_t {
public:
    enum class fail { never, stdException, other };
    recordingElement(journal_t& j, std::string name, fail f = fail::never) : m_j(j), m_name(std::move(name)), m_fail(f)
    {
    }
    void install() override { m_j.push_back(m_name + " install"); }
    void log(const message& m) override
    {
        m_j.push_back(m_name + " " + m.typeAsChar() + " " + text(m));
        if (m_fail == fail::stdException) throw std::runtime_error(m_name + " broke");
        // Not derived from std::exception, so only a catch-all handler can stop it, and there is
        // no text to report.
        if (m_fail == fail::other) throw 42;
    }
    void uninstall() override { m_j.push_back(m_name + " uninstall"); }
    void rotate() override
    {
        m_j.push_back(m_name + " rotate");
        if (m_fail == fail::stdException) throw std::runtime_error(m_name + " rotate broke");
    }
    ~recordingElement() override { m_j.push_back(m_name + " deleted"); }

private:
    journal_t& m_j;
    std::string m_name;
    fail m_fail;
};

// Runs the logger until a done record; the journal may be read afterwards.
void runToDone(OVN_logger::loggerThread_t& t)
{
    // Posted behind all that is already queued, so those records are handled before the thread
    // ends.
    t.postMessage(message::makeDone());
    t.start();
    t.join();
}

TEST(MTQueue, FifoAndPeekOperations)
{
    MT_queue<int> q;
    EXPECT_TRUE(q.empty());
    int out = -1;
    bool found = true;
    q.has_front(out, found);
    EXPECT_FALSE(found);
    q.pop(); // nothing on an empty queue
    for (int i = 1; i <= 3; ++i) q.push(i);
    // has_front() and front() look without removing: both see 1, and it takes pop() to reach 2.
    // get() and tryGet() remove what they return.
    q.has_front(out, found);
    EXPECT_TRUE(found);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(q.front(), 1);
    q.pop();
    EXPECT_EQ(q.get(), 2);
    EXPECT_TRUE(q.tryGet(out));
    EXPECT_EQ(out, 3);
    EXPECT_FALSE(q.tryGet(out));
    EXPECT_TRUE(q.empty());
}

TEST(MTQueue, GetWaitsForAPush)
{
    MT_queue<int> q;
    std::thread consumer([&] {
        // The consumer may run ahead of the pushes, so get() has to wait on an empty queue. A
        // failed ASSERT leaves only this lambda, and the join still returns.
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(q.get(), i);
    });
    for (int i = 0; i < 1000; ++i) q.push(i);
    consumer.join();
    EXPECT_TRUE(q.empty());
}

TEST(LoggerMessage, MakersStampAndFields)
{
    const struct {
        message m;
        message::message_t type;
        char letter;
    } cases[] = {
        {message::makeError("e"), message::MT_ERROR, 'E'},
        {message::makeWarning("w"), message::MT_WARNING, 'W'},
        {message::makeInfo("i"), message::MT_INFO, 'I'},
        {message::makeDebug("d"), message::MT_DEBUG, 'D'},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.m.getType(), c.type);
        EXPECT_EQ(c.m.typeAsChar(), c.letter);
        ASSERT_EQ(c.m.getFields().size(), 1u);
        // In ASCII a small letter is 32 above its capital, so 'E' (69) gives 'e' (101), the text
        // each record was made with.
        EXPECT_EQ(text(c.m), std::string(1, static_cast<char>(c.letter + 32)));
        EXPECT_TRUE(looksLikeStamp(c.m.getTimestamp().hideAsString())) << c.m.getTimestamp().hideAsString();
        EXPECT_FALSE(c.m.done() || c.m.rotate());
    }
    EXPECT_TRUE(message::makeDone().done());
    // Done and rotate records carry types 0 and 1 and are told apart from ordinary records by
    // done() and rotate().
    EXPECT_EQ(message::makeDone().getType(), 0);
    EXPECT_TRUE(message::makeRotate().rotate());
    EXPECT_EQ(message::makeRotate().getType(), 1);
    EXPECT_TRUE(message::makeRotate().getFields().empty());
}

TEST(Logger, QueuedBeforeStartWrittenInOrderThenUninstalledAndDeleted)
{
    // Lives outside the inner block, as the logger's destruction at its end still writes the
    // uninstall and delete entries.
    journal_t j;
    {
        OVN_logger::loggerThread_t t;
        t.addElement(std::make_unique<recordingElement>(j, "a"));
        t.addElement(std::make_unique<recordingElement>(j, "b"));
        t.postMessage(message::makeInfo("one"));
        t.postMessage(message::makeWarning("two"));
        runToDone(t);
    }
    // All elements are uninstalled before the first one is deleted.
    EXPECT_EQ(j, (journal_t{"a install", "b install", "a I one", "b I one", "a W two", "b W two", "a uninstall",
                            "b uninstall", "a deleted", "b deleted"}));
}

TEST(Logger, DoneRecordLeavesLaterRecordsQueuedForARestart)
{
    journal_t j;
    OVN_logger::loggerThread_t t;
    t.addElement(std::make_unique<recordingElement>(j, "a"));
    t.postMessage(message::makeInfo("before"));
    t.postMessage(message::makeDone());
    t.postMessage(message::makeInfo("after"));
    t.start();
    t.join();
    // A done record ends the thread without uninstalling anything; "after" is still queued behind
    // it.
    EXPECT_EQ(j, (journal_t{"a install", "a I before"}));
    EXPECT_EQ(t.queue().size(), 1u);

    // A reopen: a new element joins and the queued record reaches both.
    t.addElement(std::make_unique<recordingElement>(j, "b"));
    runToDone(t);
    // The restart installs only the new element: "a install" appears once.
    EXPECT_EQ(j, (journal_t{"a install", "a I before", "b install", "a I after", "b I after"}));
    EXPECT_TRUE(t.queue().empty());
}

TEST(Logger, FailingElementYieldsErrorRecordForEveryElement)
{
    const struct {
        recordingElement::fail how;
        std::string cause;
    } cases[] = {
        {recordingElement::fail::stdException, "bad broke"},
        {recordingElement::fail::other, "Unknown exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        journal_t j;
        OVN_logger::loggerThread_t t;
        t.addElement(std::make_unique<recordingElement>(j, "a"));
        t.addElement(std::make_unique<recordingElement>(j, "bad", c.how));
        t.addElement(std::make_unique<recordingElement>(j, "c"));
        t.postMessage(message::makeInfo("x"));
        t.postMessage(message::makeInfo("y"));
        runToDone(t);
        // When "bad" throws, the error record goes to all elements at once, before "c" gets the
        // record that caused it. "bad" throws on the error record too, but that makes no further
        // error record, or the reporting would never end. The logger then goes on with "c".
        const auto one = [&](const std::string& r) {
            return journal_t{"a I " + r, "bad I " + r, "a E " + c.cause, "bad E " + c.cause, "c E " + c.cause,
                             "c I " + r};
        };
        journal_t expected = {"a install", "bad install", "c install"};
        for (const char* r : {"x", "y"})
            for (const auto& line : one(r)) expected.push_back(line);
        EXPECT_EQ(j, expected);
    }
}

TEST(Logger, RotateRecordRotatesEveryElementAndWritesNothing)
{
    journal_t j;
    OVN_logger::loggerThread_t t;
    t.addElement(std::make_unique<recordingElement>(j, "a"));
    // This element also throws while logging the report of its own failed rotation; that second
    // failure yields no further record, and "c" is still rotated afterwards.
    t.addElement(std::make_unique<recordingElement>(j, "bad", recordingElement::fail::stdException));
    t.addElement(std::make_unique<recordingElement>(j, "c"));
    t.postMessage(message::makeRotate());
    runToDone(t);
    // A rotation that throws is reported like a failed write; the others still rotate.
    EXPECT_EQ(j, (journal_t{"a install", "bad install", "c install", "a rotate", "bad rotate", "a E bad rotate broke",
                            "bad E bad rotate broke", "c E bad rotate broke", "c rotate"}));
}

TEST(Logger, PerThreadOrderKeptWithManyPosters)
{
    journal_t j;
    OVN_logger::loggerThread_t t;
    t.addElement(std::make_unique<recordingElement>(j, "a"));
    // Started before the posters, so posting and writing overlap.
    t.start();
    constexpr int threads = 4, perThread = 500;
    std::vector<std::thread> posters;
    for (int p = 0; p < threads; ++p)
        posters.emplace_back([&t, p] {
            for (int i = 0; i < perThread; ++i)
                t.postMessage(message::makeInfo(std::to_string(p) + ":" + std::to_string(i)));
        });
    for (auto& th : posters) th.join();
    t.postMessage(message::makeDone());
    t.join();

    // One install entry and 4 * 500 records. The logger still exists, so no uninstall entries are
    // there yet.
    ASSERT_EQ(j.size(), 1u + threads * perThread);
    // The next number expected from each poster. Records of different threads may mix freely, but
    // those of one thread must count up without a gap.
    std::vector<int> next(threads, 0);
    for (size_t k = 1; k < j.size(); ++k) {
        const std::string s = j[k].substr(4); // after "a I "
        const int p = std::stoi(s.substr(0, s.find(':')));
        ASSERT_EQ(std::stoi(s.substr(s.find(':') + 1)), next[p]++) << j[k];
    }
}


// A logger whose dispatch fails in a way its own catches cannot contain.
class breakingLogger : public OVN_logger::logger_t {
public:
    // Runs in place of the base version, as messageThread is given this class. It throws before
    // any element is called, outside the handling that turns an element's failure into an error
    // record.
    bool handleMsg(const message& m)
    {
        if (text(m) == "break") throw std::runtime_error("queue broke");
        return OVN_logger::logger_t::handleMsg(m);
    }
};

TEST(Logger, ThreadThatEndsReportsOnStderrAndFallsBackToConsole)
{
    journal_t j;
    messageThread<breakingLogger, message> t;
    t.addElement(std::make_unique<recordingElement>(j, "a"));
    consoleCapture cap;
    t.postMessage(message::makeInfo("first"));
    t.postMessage(message::makeInfo("break"));
    t.postMessage(message::makeWarning("queued"));
    t.start();
    // Returns although no done record was posted yet: the exception has ended the thread.
    t.join();
    // With the thread stopped, these posts are written to the console directly, errors to stderr
    // and the rest to stdout. The done record must not stay queued, or it would end the restarted
    // thread at once.
    t.postMessage(message::makeError("later error"));
    t.postMessage(message::makeInfo("later info"));
    t.postMessage(message::makeDone());
    const auto [out, err] = cap.finish();

    EXPECT_TRUE(t.stopped());
    // The records left in the queue were moved to the console as well, so "queued" is not lost.
    EXPECT_TRUE(t.queue().empty());
    EXPECT_EQ(j, (journal_t{"a install", "a I first"}));
    EXPECT_NE(err.find("\tE\tmsg:[LOGGER] Logger thread stopped, records now go to the console: queue broke\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("\tE\tmsg:later error\n"), std::string::npos) << err;
    const auto queued = out.find("\tW\tmsg:queued\n");
    const auto later = out.find("\tI\tmsg:later info\n");
    EXPECT_NE(queued, std::string::npos) << out;
    EXPECT_NE(later, std::string::npos) << out;
    // What was already waiting is written before what is posted after the stop.
    EXPECT_LT(queued, later);

    // A new start uses the queue again.
    t.start();
    t.postMessage(message::makeInfo("restarted"));
    t.postMessage(message::makeDone());
    t.join();
    // Starting again clears the stopped state, and the record goes through the queue to the
    // element that was there before.
    EXPECT_FALSE(t.stopped());
    EXPECT_EQ(j.back(), "a I restarted");
}

} // namespace
