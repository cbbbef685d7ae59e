// Records posted per second to the global-logger machinery from 1 and 8
// threads. Posting never waits for output, so the figure is the cost of the
// queue append under contention; the logger thread drains in the background.

#include "core/logger.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

namespace {

using OVN_logger::message;

class nullElement : public OVN_logger::element_t {
public:
    void install() override {}
    void log(const message&) override {}
    void uninstall() override {}
};

// Formats and writes every line, like the file element, but to /dev/null.
class devNullElement : public OVN_logger::element_t {
public:
    devNullElement() : m_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
    ~devNullElement() override
    {
        if (m_fd != -1) ::close(m_fd);
    }
    void install() override {}
    void log(const message& m) override
    {
        const uniString::utf8 line = OVN_logger::formatLine(m);
        benchmark::DoNotOptimize(::write(m_fd, line.data(), line.size()));
    }
    void uninstall() override {}

private:
    int m_fd;
};

std::unique_ptr<OVN_logger::loggerThread_t> benchLogger;

template <typename Element> void startLogger()
{
    benchLogger = std::make_unique<OVN_logger::loggerThread_t>();
    benchLogger->addElement(std::make_unique<Element>());
    benchLogger->start();
}

void stopLogger()
{
    benchLogger->postMessage(message::makeDone());
    benchLogger->join();
    benchLogger.reset();
}

template <typename Element> void BM_PostRecords(benchmark::State& state)
{
    if (state.thread_index() == 0) startLogger<Element>();
    const message m = message::makeInfo("[BENCH] decoded track 12 of 40, 44100 Hz stereo");
    for (auto _ : state) benchLogger->postMessage(m);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) stopLogger();
}

// A fixed count per thread keeps the backlog the logger thread drains small.
BENCHMARK(BM_PostRecords<nullElement>)->Threads(1)->Threads(8)->Iterations(100000)->UseRealTime();
BENCHMARK(BM_PostRecords<devNullElement>)->Threads(1)->Threads(8)->Iterations(100000)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
