#pragma once
// The stream sender of a Corvane 1 endpoint. It connects to the server's
// source port (the endpoint's port + 1), logs in with the password line,
// reads the reply lines up to the empty one, sends the header block and then
// the encoder's output, paced by sendPacer. While the server takes nothing,
// the stall rule decides about the encoder's backlog (sendBlocked). Any
// failure drops the connection; after the stall waits it connects again, for
// as long as it runs.
//
// Runs as senderThread<corvaneStream>; only its own thread touches it after
// start(), except for the thread-safe base operations and stop(). The
// password goes to the server only: never into a log record or a status.

#include "broadcast/broadcaster.h"
#include "broadcast/pacing.h"
#include "broadcast/streamrate.h"
#include "core/socketops.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

class corvaneStream : public baseBroadcaster {
public:
    enum state_t { EMPTY = 0, SENDPASS = 1, KILL = 2, SENDMSG = 3, SENDSTREAM = 4, GETREPLY = 5, SENDINFO = 6 };
    // What the title updater hears of the stream: it is expected to come up
    // (at the start, and after an established stream dropped), it is up (the
    // header block went out), or a try failed and the next one waits.
    enum class link { expected, up, down };

    // Scaled milliseconds.
    struct timeouts {
        int64_t connect = 10000;   // the TCP connect
        int64_t reply = 15000;     // from the password line to the empty reply line
        int64_t sendStall = 30000; // a send during which no byte can go out
    };

    corvaneStream(const uniString::utf8& host, int port, const uniString::utf8& password, const streamRate& rate,
                  const uniString::utf8& encoderType, encoderBuffer& encoderOutput, broadcastStallManager& stalls,
                  replayGainHeadStart* headStart = nullptr);
    ~corvaneStream() override;

    uniString::utf8 name() const override { return "Corvane 1.0"; }
    void stop() noexcept override;

    // The thread body; returns 0 once stopped.
    int operator()();

    // Set before start(): run on the sender's thread when the audio stream
    // failed, to schedule the current title again. setTimeouts too.
    void onStreamFailure(std::function<void()> hook) { m_onStreamFailure = std::move(hook); }
    // Set before start(): run on the sender's thread at every change of link.
    void onLinkChange(std::function<void(link)> hook) { m_onLinkChange = std::move(hook); }
    void setTimeouts(const timeouts& t) { m_timeouts = t; }

    // Stream bytes in the socket's send queue that the server has not taken
    // yet; 0 while disconnected. Thread-safe.
    unsigned long queuedBytes() const;

    // The header block sent after the login, with the station texts of the configuration.
    static std::string headerBlock(const streamRate& rate, const uniString::utf8& encoderType);

private:
    bool connect();
    void session();
    bool negotiate();
    bool readReply();
    bool handleReplyLine(const std::string& line);
    bool sendInfo();
    void sendStream();
    // Waits while streaming; throws netError when the server has gone.
    void idleWait(int64_t scaledMs);
    bool sendMessage(const std::string& message, state_t next);
    void connectFailed(const char* status, const char* warning);
    // Logs cause and the wait, once per spell for each kind of failure: the
    // kind is spell when given, else cause.
    void kill(const std::string& cause, const std::string& spell = {});
    void closeSocket();
    void setSocket(socketOps::uniqueSocket s);
    void setState(state_t s);
    void setLink(link l);
    // A warning once per kind of failure in a spell of failures.
    bool newFailure(const std::string& text);
    bool debug() const;

    const std::string m_logPrefix;
    // Only the sender's thread changes m_socket, under m_socketLock, so that
    // queuedBytes() never asks a descriptor that is closed or reused.
    mutable OVN_namespace::mutex m_socketLock;
    socketOps::uniqueSocket m_socket;
    const uniString::utf8 m_host;
    const int m_port;
    const uniString::utf8 m_password;
    state_t m_state = EMPTY;
    std::map<state_t, std::string> m_stateNames;
    int m_replyLines = 0;
    uint64_t m_bytesStreamed = 0; // audio bytes sent; never reset
    const streamRate m_rate;
    const uniString::utf8 m_encoderType;
    encoderBuffer& m_encoderOutput;
    sendPacer m_pacer;
    std::vector<char> m_take; // one take of audio
    timeouts m_timeouts;
    std::function<void()> m_onStreamFailure;
    std::function<void(link)> m_onLinkChange;
    bool m_established = false; // the header block went out on this connection
    link m_link = link::expected;
    std::set<std::string> m_spell; // the failures of the spell that runs; empty while none
};
