#include "core/service.h"

#include "core/fileutil.h"

uniString::utf8 baseDirectory;

namespace {

// Owns the object globalLogger points at.
std::unique_ptr<OVN_logger::loggerThread_t> loggerOwner;

void createLogger()
{
    loggerOwner = std::make_unique<OVN_logger::loggerThread_t>();
    loggerOwner->setName("logger");
    globalLogger = loggerOwner.get();
}

// Destroying a logger whose thread runs would wait for it forever: it is
// stopped first, and if even that fails it is abandoned.
void discardLogger() noexcept
{
    globalLogger = nullptr;
    if (loggerOwner && loggerOwner->isRunning()) {
        try {
            loggerOwner->postMessage(OVN_logger::message::makeDone());
            loggerOwner->join();
        } catch (...) {
            (void)loggerOwner.release();
            return;
        }
    }
    loggerOwner.reset();
}

// A reopen that failed after the thread was joined: the old elements go on.
void resumeLogger()
{
    if (!globalLogger->isRunning()) globalLogger->start();
}

} // namespace

void stdServiceBase::post(const OVN_logger::message& m)
{
    if (globalLogger) globalLogger->postMessage(m);
}

int stdServiceBase::run(const words_t& words)
{
    int result = -1;
    try {
        preloop();
        result = loop(words);
    } catch (const std::exception& e) {
        panicLog(e.what());
        result = -1;
    } catch (...) {
        panicLog("Unknown exception");
        result = -1;
    }
    try {
        postloop();
    } catch (const std::exception& e) {
        panicLog(e.what());
    } catch (...) {
        panicLog("Unknown exception");
    }
    return result;
}

// A file chosen interactively, or in place of a missing one, is not in the words.
stdServiceBase::words_t stdServiceBase::restartWords(const words_t& words, const uniString::utf8& loaded)
{
    if (loaded.empty()) return words;
    words_t next = words;
    if (next.empty())
        next.push_back(loaded);
    else
        next.front() = loaded;
    return next;
}

void stdServiceBase::base_preloop()
{
    comInit();
    setBaseDirectory();
}

void stdServiceBase::postloop()
{
    comUninit();
    quitEvent.set();
}

void stdServiceBase::stopLogger()
{
    if (!globalLogger) return;
    post(OVN_logger::message::makeInfo("<***>\tLogger shutdown"));
    post(OVN_logger::message::makeDone());
    if (globalLogger->isRunning()) globalLogger->join();
    discardLogger();
}

void stdServiceBase::startNormalLogger(const uniString::utf8& version, bool reopen)
{
    if (reopen) {
        try {
            addNormalLogElements(true);
        } catch (...) {
            resumeLogger();
            throw;
        }
        globalLogger->start();
        post(OVN_logger::message::makeInfo("[MAIN] Logger updating log file to use"));
        return;
    }
    stopLogger();
    createLogger();
    try {
        addNormalLogElements(false);
        globalLogger->start();
    } catch (...) {
        discardLogger();
        throw;
    }
    post(OVN_logger::message::makeInfo("<***>\tLogger startup"));
    post(OVN_logger::message::makeInfo(uniString::utf8("<***>\tversion ") + version));
}

void stdServiceBase::startPanicLogger()
{
    try {
        stopLogger();
        createLogger();
        addPanicLogElements();
        globalLogger->start();
    } catch (...) {
        discardLogger();
    }
}

void stdServiceUnixgeneric::setBaseDirectory()
{
    baseDirectory = fileUtil::getCurrentWorkingDirectory();
}

void stdServiceUnixgeneric::panicLog(const uniString::utf8& text)
{
    try {
        setBaseDirectory();
    } catch (...) {
        // The report matters more than the directory (which may be what failed).
    }
    startPanicLogger();
    try {
        const auto record = OVN_logger::message::makeError(uniString::utf8("<***>\t") + text);
        if (globalLogger)
            globalLogger->postMessage(record);
        else
            OVN_logger::writeToConsole(record);
        stopLogger();
    } catch (...) {
        discardLogger();
    }
}
