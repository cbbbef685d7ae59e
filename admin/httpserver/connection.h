#pragma once
// One accepted connection of the HTTP server: reads a request (request line,
// headers, a plain or chunked body) into a fresh request entry, answers it by
// the action of its path, and reads the next request or closes. Bytes after a
// complete request stay for the next one, so pipelined requests are answered
// in order; hence the framing is read strictly, and any head that two readers
// could split differently is malformed. Malformed input and a time-out close
// the connection without a reply; a body or head over the listener's limits
// gets 413 or 431 first.
//
// Lives as refCountedTimeSlicer<httpServer_Connection, trigger>, owned by its
// listener; every state runs on the HTTP server thread and lets no exception out.

#include "admin/httpserver/actions.h"
#include "admin/httpserver/limits.h"
#include "admin/httpserver/requestentry.h"
#include "admin/httpserver/sockio.h"
#include "admin/httpserver/timeslicer.h"
#include "core/socketops.h"

#include <cstdint>
#include <stdexcept>
#include <string>

class httpServer_SocketListener;

// A request beyond a bound that the peer is told of (413, 431) before the close.
class httpServer_Refusal : public std::runtime_error {
public:
    httpServer_Refusal(const std::string& statusLine, const std::string& page)
        : std::runtime_error(statusLine), m_statusLine(statusLine), m_page(page)
    {
    }
    std::string m_statusLine;
    std::string m_page;
};

class httpServer_Connection {
public:
    using message_t = sliceMessage;
    using state_t = trigger (httpServer_Connection::*)(const message_t&);

    // Throws std::logic_error for an invalid socket, or setNonblockTHROW's error;
    // the socket then stays with the caller.
    httpServer_Connection(socketOps::tSOCKET socket, httpServer_SocketListener& listener);
    ~httpServer_Connection();
    httpServer_Connection(const httpServer_Connection&) = delete;
    httpServer_Connection& operator=(const httpServer_Connection&) = delete;

    // Finish the exchange in progress, then end instead of reading a next request.
    void setFinishUpFlag() noexcept { m_finishUp = true; }
    void closeSocket() noexcept;
    // When the connection must be sliced even if none of its descriptors is
    // ready (steadyMs(); 0 for never).
    int64_t deadline() const noexcept;
    // What the listener weighs when it must close one connection for another.
    bool heardFrom() const noexcept { return m_heardFrom; }
    bool answeredBefore() const noexcept { return m_answeredBefore; }
    // The last byte received, or the last progress of a reply under way.
    int64_t lastProgress() const noexcept { return m_lastProgress; }
    // While a plain body is read: its declared length.
    size_t declaredLength() const noexcept { return m_contentLength; }

    trigger initialState(const message_t& m);
    trigger readRequestLineState(const message_t& m);
    trigger readHeaderLineState(const message_t& m);
    trigger readBodyState(const message_t& m);
    trigger readBodyChunkedState(const message_t& m);
    trigger readBodyChunkedSizeState(const message_t& m);
    trigger readBodyChunkedContentState(const message_t& m);
    trigger readBodyChunkedTrailersState(const message_t& m);
    trigger requestCompleteState(const message_t& m);
    trigger sendResponseState(const message_t& m);
    // After a refusal or an error reply: stop sending, read and drop what the
    // peer still sends for a short while, so the reply is not lost to a reset.
    trigger drainBeforeCloseState(const message_t& m);
    trigger errorState(const message_t& m);
    trigger closeState(const message_t& m);

private:
    void go(state_t next);
    template <typename F> trigger guarded(F&& work) noexcept;
    trigger waitForRead() const;
    trigger refuse(const httpServer_Refusal& r) noexcept;
    static trigger runAgain();
    static trigger waitForWakeUp() { return trigger(); }

    // Reading. Field lines (request line, headers, trailers) count towards the
    // head's bounds, which earn a 431; a chunk size line does not.
    enum class lineKind { field, chunkSize };
    received recvAppend();
    bool readLine(size_t& lineEnd, lineKind kind);
    bool scanLine(size_t& lineEnd, lineKind kind);
    void checkLineSize(size_t length, lineKind kind) const;
    void consumeField(size_t lineEnd) noexcept;
    void consume(size_t newScanPos) noexcept;
    size_t available() const noexcept { return m_inBuffer.size() - m_scanPos; }
    void noteRequestBytes() noexcept;
    void checkTimeout() const;
    void beginRequest();
    void parseRequestLine(size_t lineEnd);
    void storeField(size_t lineEnd);
    bool readFields();
    void countField();
    void chooseBodyState();
    size_t bodyLength(const std::string& text, int base, size_t room, const char* badText) const;
    bool takeChunk();
    void planContinue();
    bool sendInterim();
    trigger waitForBody() const;

    // Answering.
    void chooseAction();
    trigger answerEventDriven();
    trigger answerByCallback();
    trigger handOverSocket();
    trigger sendOwnReply(const std::string& reply, bool thenClose);
    bool keepAlive() const;
    state_t afterReply() const;
    const httpServer_Limits& limits() const;

    socketOps::tSOCKET m_socket;
    std::string m_inBuffer;
    size_t m_scanPos = 0;
    size_t m_searchPos = 0;            // where the search for the next CR LF resumes
    refPtr<httpServer_RequestEntry> m_request;
    httpServer_Actions::action m_action;
    httpServer_SocketListener& m_listener;
    bool m_finishUp = false;
    std::string m_peerAddress;
    int m_peerPort = 0;
    size_t m_contentLength = 0;        // the body's, or the current chunk's
    size_t m_fieldCount = 0;           // header and trailer lines of this request
    size_t m_headBytes = 0;            // of the field lines consumed so far, CR LF included
    bool m_requestBegun = false;       // a byte of the current request has arrived
    int64_t m_requestStart = 0;        // when it did
    bool m_expectContinue = false;     // the head asked for "100 Continue" before its body
    std::string m_interim;             // the 100 Continue still to send
    size_t m_interimSent = 0;
    bool m_actionChosen = false;
    bool m_closeAfterSend = false;
    std::string m_outgoing;            // the reply being sent
    size_t m_sentBytes = 0;
    int64_t m_deadline = 0;            // time-out of the current phase
    int64_t m_retryAt = 0;             // next call of a callback that was not ready
    bool m_heardFrom = false;          // a byte or the peer's close has been received
    bool m_answeredBefore = false;     // a reply has been sent in full
    int64_t m_lastProgress = 0;        // admission, the last byte received, the start of a reply or
                                       // the last of its bytes taken by the kernel
};

template <typename F> inline trigger httpServer_Connection::guarded(F&& work) noexcept
{
    try {
        return work();
    } catch (const httpServer_Refusal& r) {
        return refuse(r);
    } catch (...) {
        // Malformed, too big, too slow or failed: closed without a reply.
        go(&httpServer_Connection::errorState);
        return runAgain();
    }
}
