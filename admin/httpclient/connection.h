#pragma once
// The client end of one persistent TCP connection to one host and port. It
// serves its queued requests one at a time, in queue order: connect (or reuse
// the open connection), send, read the status line, the headers and a plain
// or chunked body, and hand the result to the request's callbacks. A failed
// attempt is repeated on a fresh socket while attempts remain.
//
// Lives as refCountedTimeSlicer<httpClient_Connection, trigger> in a runner's
// list; the states and callbacks run on the runner thread and let no
// exception out. queueRequest and makeRequest may be called from any thread.

#include "admin/httpclient/request.h"
#include "admin/httpserver/pollwait.h"
#include "admin/httpserver/sockio.h"
#include "admin/httpserver/timeslicer.h"
#include "core/mtqueue.h"
#include "core/socketops.h"
#include "core/sync.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class httpClient_Connection {
public:
    struct connectionDescriptor {
        std::string m_host;    // as the caller gave it; requests must match it
        std::string m_address; // dotted IPv4 address connected to
        int m_port = 0;

        connectionDescriptor() = default;
        // An IPv4 literal is taken as it is; any other host is looked up.
        // Throws std::runtime_error "Could not resolve address for " + host.
        connectionDescriptor(const std::string& host, int port);
    };

    using message_t = sliceMessage;
    using state_t = trigger (httpClient_Connection::*)(const message_t&);

    using requestPtr = refPtr<httpClient_Request>;
    using entryPtr = refPtr<httpClient_RequestResponseEntry>;
    using errorCallback_t = void (*)(requestPtr, const std::string&, void*);
    using statusCallback_t = void (*)(requestPtr, const std::string&, void*);
    using responseCallback_t = void (*)(requestPtr, entryPtr, void*);
    using continueCallback_t = bool (*)(requestPtr, void*);

    // One queued request with its callbacks and the working data of the states.
    class httpClient_RequestState : public refCountBaseMT {
    public:
        int m_timeout = 0;
        int64_t m_phaseStart = 0;
        int m_errorCount = 0;
        int m_maxErrors = 1;
        std::string m_lastError;
        std::string m_requestText;
        size_t m_sentBytes = 0;
        std::string m_inBuffer;
        size_t m_scanPos = 0;
        entryPtr m_response;
        requestPtr m_request;
        bool m_haveLength = false;
        size_t m_length = 0;
        errorCallback_t m_errorCallback = nullptr;
        statusCallback_t m_statusCallback = nullptr;
        responseCallback_t m_responseCallback = nullptr;
        continueCallback_t m_continueCallback = nullptr;
        void* m_userData = nullptr;
    };
    using statePtr = refPtr<httpClient_RequestState>;

    // Creates the non-blocking socket; throws the socket operations' errors.
    explicit httpClient_Connection(const connectionDescriptor& descriptor);
    // Closes the socket; the queued requests are dropped without a callback.
    ~httpClient_Connection();
    httpClient_Connection(const httpClient_Connection&) = delete;
    httpClient_Connection& operator=(const httpClient_Connection&) = delete;

    const connectionDescriptor& getConnectionDescriptor() const { return m_descriptor; }
    void setNonblock(bool on);
    void createSocket();
    void closeSocket() noexcept;
    void resetSocket();
    void notifyStatus(const std::string& text);

    // Queue a request for this connection's host and port (compared exactly);
    // std::runtime_error when they differ. Returns the request.
    requestPtr queueRequest(requestPtr request, responseCallback_t onResponse, errorCallback_t onError,
                            statusCallback_t onStatus, continueCallback_t onContinue, void* userData);
    requestPtr queueRequest(requestPtr request, responseCallback_t onResponse, errorCallback_t onError,
                            statusCallback_t onStatus, void* userData);
    // Results go into the request's own response queue.
    requestPtr queueRequest(requestPtr request);
    requestPtr makeRequest(const std::string& method, const std::string& path) const;

    // Runner glue: the wake-up of the runner thread that serves the
    // connection, used when a request is queued; and when the connection must
    // be sliced without any descriptor being ready (steadyMs(); 0 never).
    void attachWaker(const std::shared_ptr<wakePipe>& waker);
    void wake();
    int64_t deadline() const noexcept { return m_deadline; }

    trigger initialState(const message_t& m);
    trigger idleState(const message_t& m);
    trigger establishConnectionState(const message_t& m);
    trigger waitingForConnectionState(const message_t& m);
    trigger sendRequestState(const message_t& m);
    trigger readStatusLineState(const message_t& m);
    trigger readHeaderLineState(const message_t& m);
    trigger readBodyState(const message_t& m);
    trigger readBodyChunkedState(const message_t& m);
    trigger entityTrailersState(const message_t& m);
    trigger errorState(const message_t& m);
    trigger requestCompleteState(const message_t& m);

    static std::string formatRequest(const httpClient_Request& request);
    // The first header whose name equals name when both are lower-cased.
    static std::map<std::string, std::string>::const_iterator findHeader(const std::map<std::string, std::string>& headers,
                                                                         const std::string& name);

private:
    void go(state_t next);
    template <typename F> trigger guarded(const message_t& m, const char* who, F&& work) noexcept;
    static trigger runAgain();
    trigger waitRead() const;
    trigger waitWrite() const;
    statePtr head() const;
    void prologue(const char* timeoutText);
    void startPhase();
    received receive();
    size_t unparsed() const;
    void checkBound() const;
    bool findLineEnd(size_t& lineEnd, const received& got) const;
    void storeField(size_t lineEnd);
    bool parseFields(const received& got);
    void chooseBody();
    bool readChunks(const received& got);
    void dropIfPeerClosed();
    void resetSocketQuietly() noexcept;
    void openSocket();
    struct callbacks {
        responseCallback_t onResponse;
        errorCallback_t onError;
        statusCallback_t onStatus;
        continueCallback_t onContinue;
        void* userData;
        bool ownState; // the request state itself is the user data
    };
    requestPtr enqueue(const requestPtr& request, const char* who, const callbacks& with);

    connectionDescriptor m_descriptor;
    socketOps::tSOCKET m_socket = socketOps::cINVALID_SOCKET;
    bool m_connected = false;
    std::string m_lastError;
    MT_queue<statePtr> m_requests;
    int64_t m_deadline = 0;
    statePtr m_current;     // the head request while it is served
    size_t m_fieldCount = 0; // header and trailer lines of the current response
    OVN_namespace::mutex m_wakerLock; // guards m_waker
    std::shared_ptr<wakePipe> m_waker;
};

// The callbacks of the one-argument queueRequest: each posts an entry into the
// request's own queue (the user data is the request state).
void queueResponseCallback(refPtr<httpClient_Request> request, refPtr<httpClient_RequestResponseEntry> entry, void* state);
void queueStatusCallback(refPtr<httpClient_Request> request, const std::string& text, void* state);
void queueErrorCallback(refPtr<httpClient_Request> request, const std::string& text, void* state);
bool alwaysContinue(refPtr<httpClient_Request> request, void* userData);
// Continues until the request is cancelled.
bool continueUnlessCancelled(refPtr<httpClient_Request> request, void* userData);
