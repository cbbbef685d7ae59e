#pragma once
// The service framework: runs a service class S on the main thread, one pass
// after another while S::go returns 45, with the configuration (class C)
// loaded and a fresh normal logger running for every pass. Errors that escape
// the loop are reported on standard error through a short-lived panic logger.
// Everything here runs on the main thread; globalLogger changes only here.
//
// S: constructible from stdServiceBase&; int go(stdServiceBase&); static
//    void addCustomLogElements() (adds to globalLogger while its thread is stopped).
// C: std::vector<uniString::utf8> preflightLoad(const std::vector<uniString::utf8>&)
//    (loads the first word, returns the rest); uniString::utf8 logFileIfEnabled();
//    bool screenLogEnabled(); uniString::utf8 confFile() (the file loaded last,
//    which a restart loads again: a pass may have chosen another one).

#include "core/logelements.h"
#include "core/logger.h"
#include "core/shell.h"
#include "core/unistring.h"

#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

// The working directory with a trailing "/", recorded when the service starts.
extern uniString::utf8 baseDirectory;

class stdServiceBase {
public:
    using words_t = std::vector<uniString::utf8>;

    stdServiceBase() = default;
    stdServiceBase(const stdServiceBase&) = delete;
    stdServiceBase& operator=(const stdServiceBase&) = delete;
    virtual ~stdServiceBase() = default;

    virtual void addPanicLogElements() = 0;
    virtual void addNormalLogElements(bool reopen) = 0;
    virtual void preloop() = 0;
    virtual int loop(const words_t& words) = 0;
    // comUninit, then sets quitEvent.
    virtual void postloop();
    virtual void postflight() {}
    virtual void comInit() = 0;
    virtual void comUninit() = 0;
    // Writes every queued record, then destroys the logger and its elements.
    virtual void stopLogger();
    // reopen false: replaces any logger by a new one with the configured
    // elements; when that fails no logger is left and the failure propagates.
    // reopen true (a new log file during a pass): adds the elements of the new
    // configuration to the running logger; when that fails the logger runs on
    // with the elements it had and the failure propagates to the caller.
    virtual void startNormalLogger(const uniString::utf8& version, bool reopen);
    // Never throws; leaves no logger when it cannot start one.
    virtual void startPanicLogger();
    // Never throws.
    virtual void panicLog(const uniString::utf8& text) = 0;
    // Throws std::runtime_error when the working directory cannot be read.
    virtual void setBaseDirectory() = 0;

    // The whole life of the service. Never throws: 0 after an ordinary stop,
    // -1 after a failure, else what the last pass of the service returned.
    int run(const words_t& words);
    void base_preloop();
    // Errors of loading and of starting the logger propagate; errors of the
    // pass itself are logged and end the loop with -1.
    template <typename S, typename C> int base_loop(C& configuration, const words_t& words,
                                                    const uniString::utf8& version);
    // Throws std::runtime_error "Bad cmd line parameters " + each extra word and a blank.
    template <typename C> void preflight(C& configuration, const words_t& words);
    // The words of a restart: the file the pass ran on in place of the first word.
    static words_t restartWords(const words_t& words, const uniString::utf8& loaded);

protected:
    // Posts to globalLogger; nothing while no logger runs.
    static void post(const OVN_logger::message& m);
    // Keeps the failure of one pass out of the loop; true when S::go completed.
    template <typename S> bool runPass(int& result);
};

class stdServiceUnixgeneric : public stdServiceBase {
public:
    void comInit() override {}
    void comUninit() override {}
    void panicLog(const uniString::utf8& text) override;
    void setBaseDirectory() override;
};

template <typename S, typename C> class stdServiceUnix : public stdServiceUnixgeneric {
public:
    // The configuration object outlives the service; version and name go into
    // the log ("<***>\tversion ...") and name the log elements.
    stdServiceUnix(C& configuration, const uniString::utf8& version, const uniString::utf8& programName)
        : m_config(configuration), m_version(version), m_programName(programName)
    {
    }

    void addPanicLogElements() override
    {
        globalLogger->addElement(std::make_unique<OVN_logger::consoleLogger_element>(m_programName));
    }
    void addNormalLogElements(bool reopen) override;
    void preloop() override { base_preloop(); }
    int loop(const words_t& words) override { return base_loop<S, C>(m_config, words, m_version); }

private:
    C& m_config;
    const uniString::utf8 m_version;
    const uniString::utf8 m_programName;
};

// ---- template definitions ----

template <typename C> void stdServiceBase::preflight(C& configuration, const words_t& words)
{
    const words_t rest = configuration.preflightLoad(words);
    if (rest.empty()) return;
    uniString::utf8 text("Bad cmd line parameters ");
    for (const auto& w : rest) text += w + " ";
    throw std::runtime_error(text.hideAsString());
}

template <typename S> bool stdServiceBase::runPass(int& result)
{
    try {
        post(OVN_logger::message::makeDebug("<***>\t"));
        S service(*this);
        result = service.go(*this);
        return true;
    } catch (const std::exception& e) {
        post(OVN_logger::message::makeError(uniString::utf8("<***>\tException in main: ") + e.what()));
    } catch (...) {
        post(OVN_logger::message::makeError("<***>\tUnknown exception in main()"));
    }
    return false;
}

template <typename S, typename C>
int stdServiceBase::base_loop(C& configuration, const words_t& words, const uniString::utf8& version)
{
    words_t passWords = words;
    for (;;) {
        resetQuitEventForPass();
        preflight(configuration, passWords);
        startNormalLogger(version, false);
        int result = -1;
        // A failed pass is a failure even after earlier passes asked for a restart.
        const bool completed = runPass<S>(result);
        postflight();
        stopLogger();
        if (!completed) return -1;
        if (result != 45) return result;
        passWords = restartWords(words, configuration.confFile());
    }
}

template <typename S, typename C> void stdServiceUnix<S, C>::addNormalLogElements(bool reopen)
{
    if (reopen) {
        // Every record queued so far goes to the old outputs before the new ones exist.
        globalLogger->postMessage(OVN_logger::message::makeDone());
        if (globalLogger->isRunning()) globalLogger->join();
    }
    S::addCustomLogElements();
    const uniString::utf8 path = m_config.logFileIfEnabled();
    if (!path.empty())
        globalLogger->addElement(
            std::make_unique<OVN_logger::fileLogger_element>(m_programName, path, 86400000, 5));
    if (!reopen && m_config.screenLogEnabled())
        globalLogger->addElement(std::make_unique<OVN_logger::consoleLogger_element>(m_programName));
}
