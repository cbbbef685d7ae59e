#pragma once
// Queued logger: any thread posts records with globalLogger->postMessage(...);
// one logger thread takes them off the queue in order and hands each to every
// installed element. Posting never waits for output. Records that name an
// outside source are limited per source before they are queued
// (core/logthrottle.h); the daemon's own records are always queued.

#include "core/logthrottle.h"
#include "core/mtqueue.h"
#include "core/thread.h"
#include "core/unistring.h"

#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace OVN_logger {

// One log record, copied by value. The stamp is taken when the record is made.
class message {
public:
    enum message_t { MT_DONE = 0, MT_ROTATE = 1, MT_ERROR = 'E', MT_WARNING = 'W', MT_INFO = 'I', MT_DEBUG = 'D' };
    using fields_t = std::map<uniString::utf8, uniString::utf8>;

    message() : message(MT_DONE, fields_t()) {}
    message(message_t type, const fields_t& fields);

    static message makeError(const uniString::utf8& text);
    static message makeWarning(const uniString::utf8& text);
    static message makeInfo(const uniString::utf8& text);
    static message makeDebug(const uniString::utf8& text);
    static message makeRotate();
    static message makeDone();

    // Local time now as "%Y-%m-%d %H:%M:%S"; safe on any thread.
    static uniString::utf8 timeStamp();

    message_t getType() const { return m_type; }
    char typeAsChar() const { return static_cast<char>(m_type); }
    const uniString::utf8& getTimestamp() const { return m_stamp; }
    const fields_t& getFields() const { return m_fields; }
    bool done() const { return m_type == MT_DONE; }
    bool rotate() const { return m_type == MT_ROTATE; }

    // Records caused by outside input say so; they may be held back.
    const origin& getOrigin() const { return m_origin; }
    message& from(origin o)
    {
        m_origin = std::move(o);
        return *this;
    }

private:
    message_t m_type;
    uniString::utf8 m_stamp;
    fields_t m_fields;
    origin m_origin;
};

// The log line every output writes: stamp, tab, type letter, then a tab, key,
// ":" and value for every field with a non-empty key (in key order), then
// stringUtil::eol(). Nothing is escaped.
uniString::utf8 formatLine(const message& m);

// Writes the line to standard error for an error record, to standard output
// otherwise, with one write(); rotate and done records are ignored. Never throws.
void writeToConsole(const message& m) noexcept;

// A log sink. Used only by the logger thread once installed.
template <typename M> class logger_element {
public:
    logger_element() = default;
    logger_element(const logger_element&) = delete;
    logger_element& operator=(const logger_element&) = delete;

    virtual void install() = 0;
    // Writes one record; may throw std::exception.
    virtual void log(const M& m) = 0;
    virtual void logNOTHROW(const M& m)
    {
        try {
            log(m);
        } catch (...) {
        }
    }
    virtual void uninstall() = 0;
    virtual void rotate() {}
    virtual ~logger_element() = default;
};

// Dispatches records to its elements, which it owns. Elements are added only
// while the logger thread is not running; the element list has no lock.
template <typename M, typename E> class logger {
public:
    logger() = default;
    logger(const outsideRecordLimiter::limits& limits, outsideRecordLimiter::clock_t clock)
        : m_limiter(limits, std::move(clock))
    {
    }
    logger(const logger&) = delete;
    logger& operator=(const logger&) = delete;
    ~logger();

    // Calls install() and appends the element; when install() throws the
    // element is destroyed and the failure propagates.
    void addElement(std::unique_ptr<E> element);

    // One record: false only for a done record. Never throws: a failing element
    // turns into an Error record for every element, anything else that goes
    // wrong is reported on standard error and the record is dropped.
    bool operator()(const M& m);
    bool handleMsg(const M& m) { return (*this)(m); }

    // Called by messageHandler once its thread has ended on an unexpected
    // error, and for every record that is posted after that.
    void handlerStopped(const char* cause) noexcept;
    void handleWhenStopped(const M& m) noexcept;

    // On any thread, before a record is queued: false when it is held back.
    // Appends the summary records that are due.
    bool admit(const M& m, std::vector<M>& summaries);

private:
    void dispatch(const M& m);
    void rotateAll();
    void errorToAll(const char* text);

    std::vector<std::unique_ptr<E>> m_elements;
    outsideRecordLimiter m_limiter;
};

} // namespace OVN_logger

// Runs H::handleMsg on every record posted to its queue, in posting order.
// H may offer handlerStopped(const char*) and handleWhenStopped(const M&): then
// a thread that ends on an unexpected error hands every record still queued,
// and every record posted later, to handleWhenStopped instead of letting the
// queue grow. postMessage is thread-safe.
template <typename H, typename Q> class messageHandler : public H {
public:
    using message_type = typename Q::value_type;

    template <typename... A> explicit messageHandler(A&&... args) : H(std::forward<A>(args)...) {}

    void postMessage(const message_type& m);
    // The thread body: 0 after handleMsg returned false, -1 after an exception.
    int operator()();

    bool stopped() const { return m_stopped.load(); }
    // Only while no thread runs the body (before a new start).
    void clearStopped() { m_stopped.store(false); }
    Q& queue() { return m_queue; }

private:
    static constexpr bool hasFallback = requires(H& h, const message_type& m) {
        h.handlerStopped("");
        h.handleWhenStopped(m);
    };
    static constexpr bool hasAdmission = requires(H& h, const message_type& m, std::vector<message_type>& v) {
        h.admit(m, v);
    };
    void queueMessage(const message_type& m);
    void failed(const char* cause);
    void drainStopped();

    Q m_queue;
    std::atomic<bool> m_stopped{false};
};

// The thread object of a message handler; args of the constructor go to H's.
// The owner posts a done record (or whatever makes handleMsg return false) and
// joins the thread before destroying the object.
template <typename H, typename M> class messageThread : public Tthread<messageHandler<H, MT_queue<M>>> {
public:
    using base = Tthread<messageHandler<H, MT_queue<M>>>;

    template <typename... A> explicit messageThread(A&&... args) : base(std::forward<A>(args)...)
    {
        this->setName("msgthread");
    }

    // Starts (or restarts after a join) the thread; throws as Tthread::start.
    void start()
    {
        if (!this->isRunning()) this->clearStopped();
        base::start();
    }
};

namespace OVN_logger {
using element_t = logger_element<message>;
using logger_t = logger<message, element_t>;
using loggerThread_t = messageThread<logger_t, message>;
} // namespace OVN_logger

// The logger of the current service pass; set and cleared only by the service
// framework, and records may only be posted while it is set.
extern OVN_logger::loggerThread_t* globalLogger;

// ---- template definitions ----

namespace OVN_logger {
namespace detail {
// One line on standard error about the logger itself; never throws.
void reportOnStderr(const char* what, const char* cause) noexcept;
} // namespace detail

template <typename M, typename E> logger<M, E>::~logger()
{
    for (auto& e : m_elements) {
        try {
            e->uninstall();
        } catch (...) {
        }
    }
    for (auto& e : m_elements) e.reset();
}

template <typename M, typename E> void logger<M, E>::addElement(std::unique_ptr<E> element)
{
    m_elements.reserve(m_elements.size() + 1);
    element->install();
    m_elements.push_back(std::move(element));
}

template <typename M, typename E> bool logger<M, E>::admit(const M& m, std::vector<M>& summaries)
{
    std::vector<uniString::utf8> texts;
    const bool keep = m_limiter.admit(m.getOrigin(), texts);
    for (const auto& t : texts) summaries.push_back(M::makeWarning(t));
    return keep;
}

template <typename M, typename E> bool logger<M, E>::operator()(const M& m)
{
    if (m.done()) {
        // What was held back is not lost at the end of the pass.
        try {
            std::vector<uniString::utf8> texts;
            m_limiter.flush(texts);
            for (const auto& t : texts) dispatch(M::makeWarning(t));
        } catch (...) {
        }
        return false;
    }
    try {
        if (m.rotate())
            rotateAll();
        else
            dispatch(m);
    } catch (const std::exception& e) {
        detail::reportOnStderr("[LOGGER] Record dropped after an error: ", e.what());
    } catch (...) {
        detail::reportOnStderr("[LOGGER] Record dropped after an error: ", "Unknown exception");
    }
    return true;
}

template <typename M, typename E> void logger<M, E>::dispatch(const M& m)
{
    for (auto& e : m_elements) {
        try {
            e->log(m);
        } catch (const std::exception& ex) {
            errorToAll(ex.what());
        } catch (...) {
            errorToAll("Unknown exception");
        }
    }
}

// Elements are not expected to fail here, but one that does must not take the
// others' rotation or the logger thread with it.
template <typename M, typename E> void logger<M, E>::rotateAll()
{
    for (auto& e : m_elements) {
        try {
            e->rotate();
        } catch (const std::exception& ex) {
            errorToAll(ex.what());
        } catch (...) {
            errorToAll("Unknown exception");
        }
    }
}

template <typename M, typename E> void logger<M, E>::errorToAll(const char* text)
{
    const M err = M::makeError(text);
    for (auto& e : m_elements) e->logNOTHROW(err);
}

template <typename M, typename E> void logger<M, E>::handlerStopped(const char* cause) noexcept
{
    detail::reportOnStderr("[LOGGER] Logger thread stopped, records now go to the console: ", cause);
}

template <typename M, typename E> void logger<M, E>::handleWhenStopped(const M& m) noexcept
{
    writeToConsole(m);
}

} // namespace OVN_logger

template <typename H, typename Q> void messageHandler<H, Q>::postMessage(const message_type& m)
{
    if constexpr (hasAdmission) {
        std::vector<message_type> summaries;
        const bool keep = H::admit(m, summaries);
        for (const auto& s : summaries) queueMessage(s);
        if (!keep) return;
    }
    queueMessage(m);
}

template <typename H, typename Q> void messageHandler<H, Q>::queueMessage(const message_type& m)
{
    if constexpr (hasFallback) {
        if (m_stopped.load()) {
            H::handleWhenStopped(m);
            return;
        }
        m_queue.push(m);
        // The thread may have ended between the test and the push.
        if (m_stopped.load()) drainStopped();
    } else {
        m_queue.push(m);
    }
}

template <typename H, typename Q> int messageHandler<H, Q>::operator()()
{
    try {
        while (H::handleMsg(m_queue.get())) {
        }
        return 0;
    } catch (const std::exception& e) {
        failed(e.what());
    } catch (...) {
        failed("Unknown exception");
    }
    return -1;
}

template <typename H, typename Q> void messageHandler<H, Q>::failed(const char* cause)
{
    m_stopped.store(true);
    if constexpr (hasFallback) {
        H::handlerStopped(cause);
        drainStopped();
    }
}

template <typename H, typename Q> void messageHandler<H, Q>::drainStopped()
{
    try {
        message_type m;
        while (m_queue.tryGet(m)) H::handleWhenStopped(m);
    } catch (...) {
    }
}
