/*
 * Drives the listeners from a single thread: each pass slices them under m_listenersLock, gathers
 * what they wait for and sleeps with the lock released. Other threads change the list under the
 * same lock and use the waker to start a fresh pass. On destruction the loop ends, the listeners
 * are told to finish, and passes go on until none is left or the deadline is reached.
 */
#include "admin/httpserver/runner.h"

#include "core/stringutil.h"

#include <stdexcept>

namespace {

std::string listenerText(const socketOps::endpoint& e)
{
    return " Listener for " + e.address + ":" + stringUtil::tos<int>(e.port);
}

const char* const removeByListener =
    "void httpServer_Runner::removeListener(refPtr<refCountedTimeSlicer<httpServer_SocketListener, trigger> >)";
const char* const removeByEndpoint = "void httpServer_Runner::removeListener(const socketOps::endpoint&)";

} // namespace

httpServer_Runner::httpServer_Runner() : httpServer_Runner(threadConfig()) {}

httpServer_Runner::httpServer_Runner(const threadConfig& config)
    : m_config(config), m_waker(std::make_shared<wakePipe>("httpServer_Runner error creating 'wake-up' pipe"))
{
    setName("httpserver");
    // Last, because the new thread uses the configuration, the waker and the list at once.
    start();
}

httpServer_Runner::~httpServer_Runner()
{
    // The flag before the wake-up, so that the woken thread sees it.
    m_done = true;
    m_waker->wake();
    // Joined here while the members still exist, since the thread uses them until its body
    // returns.
    join();
}

httpServer_Runner::listenerPtr httpServer_Runner::createListener(int port, const std::string& address,
                                                                 const std::list<socketOps::endpoint>& whiteList,
                                                                 const std::list<socketOps::endpoint>& blackList)
{
    const socketOps::endpoint e(address, port);
    listenerPtr l(new refCountedTimeSlicer<httpServer_SocketListener, trigger>(e, whiteList, blackList, m_config.m_limits));
    addListener(l);
    return l;
}

void httpServer_Runner::addListener(listenerPtr listener)
{
    {
        // One lock spans the duplicate check and the insertion, so two threads cannot both add the
        // same endpoint.
        stackLock sl(m_listenersLock);
        for (const auto& l : m_listeners)
            if ((*l).getEndpoint() == (*listener).getEndpoint())
                throw std::logic_error("void httpServer_Runner::addListener(refPtr<refCountedTimeSlicer<"
                                       "httpServer_SocketListener, trigger> >) - " +
                                       listenerText((*listener).getEndpoint()) + " already exists");
        (*listener).setWaker(m_waker);
        (*listener).openSocket();
        // Not reached when openSocket() throws, so a listener that could not open never enters the
        // list.
        m_listeners.push_back(listener);
    }
    // The thread may be asleep on a wait set built without this listener; waking it makes the next
    // pass include it.
    m_waker->wake();
}

void httpServer_Runner::removeListener(listenerPtr listener)
{
    {
        stackLock sl(m_listenersLock);
        for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it) {
            // Compares pointers, so another listener object with the same endpoint does not match.
            if (!(*it == listener)) continue;
            (**it).closeSocket();
            m_listeners.erase(it);
            m_waker->wake();
            return;
        }
    }
    throw std::logic_error(std::string(removeByListener) + " - " + listenerText((*listener).getEndpoint()) +
                           " does not exist");
}

void httpServer_Runner::removeListener(const socketOps::endpoint& e)
{
    {
        stackLock sl(m_listenersLock);
        for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it) {
            // addListener() refuses duplicate endpoints, so the first match is the only one.
            if (!((**it).getEndpoint() == e)) continue;
            (**it).closeSocket();
            m_listeners.erase(it);
            m_waker->wake();
            return;
        }
    }
    throw std::logic_error(std::string(removeByEndpoint) + " - " + listenerText(e) + " does not exist");
}

bool httpServer_Runner::pass(int64_t stopDeadline)
{
    waitSet wait;
    wait.addRead(m_waker->readFd());
    bool empty = false;
    {
        stackLock sl(m_listenersLock);
        std::vector<size_t> finished;
        // Finished listeners are recorded by index and erased after the loop, because erasing here
        // would shift the positions still to be visited. With 1 and 3 recorded, 3 goes first and 1
        // stays valid.
        for (size_t i = 0; i < m_listeners.size(); ++i) {
            auto& l = *m_listeners[i];
            if (driveMachine(l, wait, m_config.m_limits.m_maxSlicesPerPass) == sliceResult::done) finished.push_back(i);
            else l.addWakeUps(wait);
        }
        eraseRecorded(m_listeners, finished);
        empty = m_listeners.empty();
    }
    // A deadline of 0 means normal running, where an empty list is no reason to stop: the thread
    // sleeps until a listener is added.
    if (stopDeadline != 0 && empty) return true;
    wait.wakeBy(stopDeadline);
    wait.wait();
    // Whatever woke us is looked at by the next pass, which slices everything.
    m_waker->drain();
    return empty;
}

void httpServer_Runner::operator()()
{
    while (!m_done) pass(0);
    {
        stackLock sl(m_listenersLock);
        // The returned trigger is dropped because the passes below slice the listeners again and
        // learn there which are done.
        for (auto& l : m_listeners) (void)(*l).finishUp();
    }
    // Microseconds to milliseconds: the default 5000000 gives 5000 ms.
    const int64_t deadline = steadyMs() + m_config.m_shutdownTimeout / 1000;
    while (steadyMs() < deadline)
        if (pass(deadline)) return;
}
