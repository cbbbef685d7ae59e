#pragma once
// The HTTP client's thread: drives any number of client connections. Each pass
// slices every connection, then sleeps in one poll() on the sockets they named,
// a wake-up pipe (written when a request is queued or the list changes) and the
// earliest request deadline; an idle runner does not wake at all. Destruction
// stops and joins the thread; requests still queued get no callback.

#include "admin/httpclient/connection.h"
#include "admin/httpserver/pollwait.h"
#include "admin/httpserver/timeslicer.h"
#include "core/sync.h"
#include "core/thread.h"

#include <atomic>
#include <memory>
#include <vector>

class httpClient_Runner : public Tthread<vthread_stub> {
public:
    using connectionPtr = refPtr<refCountedTimeSlicer<httpClient_Connection, trigger>>;

    struct threadConfig {
        int m_maxSlicesPerPass = 5; // slices of one connection in a row before the others' turn
    };

    // Start the thread; std::runtime_error when the pipe or the thread cannot be made.
    httpClient_Runner();
    explicit httpClient_Runner(const threadConfig& config);
    ~httpClient_Runner() override;

    // A new connection, added. Throws the socket operations' errors.
    connectionPtr createConnection(const httpClient_Connection::connectionDescriptor& descriptor);
    // Gives the connection a fresh socket and serves it (no duplicate test).
    void addConnection(connectionPtr connection);
    // Closes its socket and stops serving it; its queue stays. std::logic_error
    // when it is not in the list.
    void removeConnection(connectionPtr connection);

    size_t connectionCount();

    void operator()() override;

private:
    httpClient_Runner(const threadConfig& config, std::shared_ptr<wakePipe> waker);
    void pass();

    const threadConfig m_config;
    std::shared_ptr<wakePipe> m_waker;
    std::atomic<bool> m_stop{false};
    // Held while the connections are sliced (and their callbacks run), never across the wait.
    OVN_namespace::mutex m_connectionsLock;
    std::vector<connectionPtr> m_connections;
};
