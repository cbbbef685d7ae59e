/*
 * Runs the thread that serves a list of client connections. Each pass slices them under
 * m_connectionsLock, collects what they wait for, and then sleeps without the lock until a socket,
 * a deadline or the wake-up pipe ends the wait. Other threads add and remove connections under the
 * same lock, so a connection is never removed in the middle of a slice.
 */
#include "admin/httpclient/runner.h"

#include "core/stringutil.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

httpClient_Runner::httpClient_Runner() : httpClient_Runner(threadConfig()) {}

// The pipe is made before the object is touched, so a failure leaves nothing half built.
httpClient_Runner::httpClient_Runner(const threadConfig& config)
    : httpClient_Runner(config, std::make_shared<wakePipe>("httpClient_Runner error creating 'wake-up' pipe"))
{
}

httpClient_Runner::httpClient_Runner(const threadConfig& config, std::shared_ptr<wakePipe> waker)
    : m_config(config), m_waker(std::move(waker))
{
    setName("httpclient");
    // The thread uses the pipe and the list at once, so it starts last, when the members are
    // ready.
    start();
}

httpClient_Runner::~httpClient_Runner()
{
    // The flag is set before the wake; the other way round, the thread could drain the pipe, still
    // see false and go back to sleep, leaving join() waiting.
    m_stop = true;
    m_waker->wake();
    join();
}

httpClient_Runner::connectionPtr httpClient_Runner::createConnection(
    const httpClient_Connection::connectionDescriptor& descriptor)
{
    connectionPtr c(new refCountedTimeSlicer<httpClient_Connection, trigger>(descriptor));
    addConnection(c);
    return c;
}

void httpClient_Runner::addConnection(connectionPtr connection)
{
    {
        // If the fresh socket cannot be made, the exception leaves before the list or the
        // connection's pipe is changed.
        stackLock sl(m_connectionsLock);
        (*connection).resetSocket();
        (*connection).attachWaker(m_waker);
        m_connections.push_back(connection);
    }
    // The thread may be asleep on a wait set built without this connection; waking it starts a new
    // pass.
    m_waker->wake();
}

void httpClient_Runner::removeConnection(connectionPtr connection)
{
    stackLock sl(m_connectionsLock);
    const auto it = std::find(m_connections.begin(), m_connections.end(), connection);
    if (it == m_connections.end()) {
        const auto& d = (*connection).getConnectionDescriptor();
        throw std::logic_error("void httpClient_Runner::removeConnection(refPtr<refCountedTimeSlicer<"
                               "httpClient_Connection, trigger> >) Connection for " +
                               d.m_address + ":" + stringUtil::tos<int>(d.m_port) + " does not exist");
    }
    (**it).closeSocket();
    m_connections.erase(it);
    // The list may hold the same connection twice, so the pipe is detached only when the last
    // entry is gone.
    if (std::find(m_connections.begin(), m_connections.end(), connection) == m_connections.end())
        (*connection).attachWaker(nullptr);
}

size_t httpClient_Runner::connectionCount()
{
    stackLock sl(m_connectionsLock);
    return m_connections.size();
}

void httpClient_Runner::pass()
{
    waitSet wait;
    wait.addRead(m_waker->readFd());
    {
        stackLock sl(m_connectionsLock);
        std::vector<size_t> finished;
        for (size_t i = 0; i < m_connections.size(); ++i) {
            auto& c = *m_connections[i];
            // Only the index is noted here, since erasing inside the loop would shift the
            // connections still to be sliced.
            if (driveMachine(c, wait, m_config.m_maxSlicesPerPass) == sliceResult::done) finished.push_back(i);
            else wait.wakeBy(c.deadline());
        }
        eraseRecorded(m_connections, finished);
    }
    wait.wait();
    // A wake-up written during slicing stays in the pipe and ends the wait at once. Draining comes
    // before the next pass looks at the queues, so no queued request is missed.
    m_waker->drain();
}

void httpClient_Runner::operator()()
{
    while (!m_stop) pass();
}
