/*
 * Drives one endpoint's connection as a stack of member-function steps: runStep pops the top step
 * and calls it, and the step pushes what comes next. An exception from a step ends in disconnect,
 * which empties the stack and starts over with a new socket. While streaming, m_send is refilled
 * only once the socket has taken all of it, so frames go out whole and in order. Changes to that
 * buffer republish the audio counts under m_countsLock, and the title calls use these to place a
 * title at a byte position in the encoder's output.
 */
#include "broadcast/plrnbroadcaster.h"

#include "broadcast/netio.h"
#include "broadcast/plrnnegotiation.h"
#include "broadcast/sender.h"
#include "core/log.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace {

// 32 full title frames and one full audio frame.
constexpr size_t sendBufferCapacity = 33 * plrnMaxFrame;
// The longest a streaming pass waits for anything.
constexpr int64_t longestIdleMs = 1000;
// A blocked send looks at its encoder's backlog once a (scaled) second.
constexpr int64_t blockedStepMs = 1000;

// EINTR counts as blocked too: an interrupted call is tried again on a later pass and does not
// drop the connection.
bool wouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINTR; }

std::string withoutTrailingBlank(const std::string& s) { return s.empty() ? s : s.substr(0, s.size() - 1); }

} // namespace

// Members initialise in the order of their declaration, so m_logPrefix and m_rate must stay
// declared ahead of m_pacer, which is built from both.
plrn2Broadcaster::plrn2Broadcaster(const settings& endpoint, encoderBuffer& encoderOutput,
                                   broadcastStallManager& stalls, replayGainHeadStart* headStart)
    : baseBroadcaster(stalls, headStart), m_version21(endpoint.version21),
      m_logPrefix("[PLRN2] " + std::to_string(std::rand()) + " "), m_endpoint(endpoint), m_encoderOutput(encoderOutput),
      m_rate(endpoint.bitrate), m_pacer(m_rate, withoutTrailingBlank(m_logPrefix), scaledSteadyMs)
{
    m_send.reserve(sendBufferCapacity);
    setStatus("Disconnected");
}

plrn2Broadcaster::~plrn2Broadcaster()
{
    closeSocket();
    // The entries are moved out under the lock and disposed of after its release, so that no file
    // work happens while it is held.
    std::vector<specialFileEntry_t> all;
    {
        stackLock l(m_specialFileLock);
        for (auto& e : m_specialFileQueue) all.push_back(std::move(e));
        for (auto& [kind, e] : m_transferredFiles) all.push_back(std::move(e));
        m_specialFileQueue.clear();
        m_transferredFiles.clear();
    }
    disposeSpecialFiles(all);
}

bool plrn2Broadcaster::debug() const { return gConfig.plrnDebug(); }

// ---- metadataSink

metadataSink::timedEntry plrn2Broadcaster::getLastLocal()
{
    stackLock l(m_lastLocalLock);
    return m_lastLocal;
}

std::pair<int, double> plrn2Broadcaster::getTimingAdjustment()
{
    // Only audio plays before a title: the title and file frames queued with it do not.
    stackLock l(m_countsLock);
    // Kept for the next postTitle: its due time rests on the unsent figure returned here, so its
    // position must count on from the delivered figure of the same moment.
    m_timedDelivered = m_counts.delivered;
    return {static_cast<int>(m_counts.unsent), gConfig.plrnMetadataFudgefactor()};
}

void plrn2Broadcaster::postTitle(timedEntry title)
{
    // The manager timed the title by the audio ahead of it at the stream's
    // rate: those bytes, counted on from what is delivered.
    const int64_t aheadMs = title.dueMs() - epochMs();
    // A title due in 2000 ms at 16000 bytes per second lies 32000 bytes on; with 100000 delivered
    // and nothing dropped, its position is 132000.
    const double bytes = static_cast<double>(aheadMs) * m_rate.bytesPerSecond() / 1000.0;
    uint64_t position = 0;
    {
        stackLock l(m_countsLock);
        // Without a timing call since the last post, the current count serves. The remembered one
        // is used once and then cleared, so it cannot place a later title.
        const uint64_t before = m_timedDelivered.value_or(m_counts.delivered);
        m_timedDelivered.reset();
        // Dropped backlog counts as well, because audioFramed, the scale these positions are on,
        // includes it.
        const auto delivered = static_cast<double>(before + droppedBacklog());
        // A long overdue title can come out below zero, which must be cut off before the
        // conversion to an unsigned position.
        position = static_cast<uint64_t>(std::llround(std::max(0.0, delivered + bytes)));
        // A title due earlier than the last one posted is not held back, and its own time and
        // position become the marks for the next.
        if (title.dueMs() >= m_lastPostedDueMs) position = std::max(position, m_lastPostedPosition);
        m_lastPostedDueMs = title.dueMs();
        m_lastPostedPosition = position;
    }
    m_titleQueue.push({std::move(title), position});
}

// Counts title and file bytes too, unlike getTimingAdjustment, which reports audio alone.
std::pair<int, double> plrn2Broadcaster::getBufferedBytes() { return {static_cast<int>(m_unsent.load()), 0.0}; }

// ---- thread body and step machine

int plrn2Broadcaster::operator()()
{
    logInfo(m_logPrefix + "Giving replay gain calculator a head start");
    waitForHeadStart();
    logInfo(m_logPrefix + "Running");
    pushState(&plrn2Broadcaster::state_Start);
    while (!stopped()) runStep();
    closeSocket();
    return 0;
}

void plrn2Broadcaster::runStep()
{
    // A step may return without pushing another, as state_Connect does when connectWithin returns
    // false; unless the sender has stopped, the connection then starts from the beginning.
    if (m_stateStack.empty()) pushState(&plrn2Broadcaster::state_Start);
    const step_t step = m_stateStack.back();
    // Popped before the call, so that a step can push itself again or clear the stack and find its
    // changes intact afterwards.
    m_stateStack.pop_back();
    std::string failure;
    try {
        (this->*step)();
        return;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "Unknown exception";
    }
    // Whatever failed, this endpoint alone starts over.
    try {
        // Called outside the handlers above, so that an exception from the cleanup itself is
        // caught here and does not end the thread. The fallback restores a usable stack and waits
        // before the next attempt.
        disconnect(failure);
    } catch (const std::exception& e) {
        logError(m_logPrefix + e.what());
        clearStates();
        pushState(&plrn2Broadcaster::state_Start);
        wake().sleepScaled(30000);
    }
}

void plrn2Broadcaster::state_Start()
{
    closeSocket();
    pushState(&plrn2Broadcaster::state_CreateSocket);
}

// Remembers the text, so a repeat of the same failure returns false while a different one is
// logged at once. The caller ends the spell by clearing the string.
bool plrn2Broadcaster::newFailure(std::string& spell, const std::string& text)
{
    if (text == spell) return false;
    spell = text;
    return true;
}

void plrn2Broadcaster::connectFailed(const char* warning)
{
    if (newFailure(m_connectFailure, warning)) logWarning(m_logPrefix + warning);
    // Closed before the waits, so no socket stays open while the endpoint idles between attempts.
    closeSocket();
    clearStates();
    pushState(&plrn2Broadcaster::state_CreateSocket);
    stallSleep(25, m_encoderOutput);
    waitForBufferReload(5, m_encoderOutput);
}

void plrn2Broadcaster::state_CreateSocket()
{
    // During a failing spell the routine progress lines are left out too, or each retry would add
    // them to the log.
    const bool quiet = !m_connectFailure.empty();
    if (!quiet) logInfo(m_logPrefix + "Creating stream socket");
    try {
        m_socket = makeClientSocket();
        boundSendQueue(m_socket.get(), m_rate);
    } catch (const netError& e) {
        if (debug()) logDebug(m_logPrefix + e.what());
        connectFailed("Error creating stream socket [waiting 30s]");
        return;
    }
    const std::string host = m_endpoint.host.hideAsString();
    if (!isDottedIPv4(host) && !quiet) logInfo(m_logPrefix + "Resolving stream host");
    m_address = resolveIPv4(host);
    if (m_address.empty()) {
        connectFailed("Error resolving stream host [waiting 30s]");
        return;
    }
    pushState(&plrn2Broadcaster::state_Connect);
}

void plrn2Broadcaster::state_Connect()
{
    if (m_connectFailure.empty()) logInfo(m_logPrefix + "Connecting to stream host");
    try {
        if (!connectWithin(m_socket.get(), m_address, m_endpoint.port, scaledToReal(m_timeouts.connect), wake()))
            return;
    } catch (const netError& e) {
        if (debug()) logDebug(m_logPrefix + e.what());
        connectFailed("Error connecting to stream host [waiting 30s]");
        return;
    }
    if (!m_connectFailure.empty()) logInfo(m_logPrefix + "Connected to stream host");
    // Later failures belong to m_lastFailure, which is cleared only when streaming begins. A
    // server that accepts connections but refuses every negotiation alike is therefore logged
    // once.
    m_connectFailure.clear();
    setStatus("Negotiating");
    pushState(m_version21 ? &plrn2Broadcaster::state_SendCipher : &plrn2Broadcaster::state_SendAuthentication);
}

void plrn2Broadcaster::state_SendBuffer()
{
    if (unsentBytes() == 0) return;
    try {
        // Waits until the whole buffer is taken, unlike sendStreamBytes, which sends what fits. A
        // false return leaves the buffer counted as unsent.
        if (!sendAllWithin(m_socket.get(), m_send.data() + m_sent, unsentBytes(), scaledToReal(m_timeouts.reply),
                           wake()))
            return;
    } catch (const netError& e) {
        if (debug()) logDebug(m_logPrefix + e.what());
        disconnect("Socket write error.");
        return;
    }
    handedToSocket(unsentBytes());
}

// need must be above zero: a recv of zero bytes returns 0, which would be read here as the server
// closing the connection.
bool plrn2Broadcaster::receiveSome(size_t need)
{
    const ssize_t n = ::recv(m_socket.get(), m_reader.writePos(), need, 0);
    if (n > 0) {
        m_reader.received(static_cast<size_t>(n));
        return true;
    }
    if (n == 0) throw std::runtime_error("Server went away");
    if (wouldBlock(errno)) return false;
    throw std::runtime_error("Socket read error");
}

void plrn2Broadcaster::state_ReadPacket()
{
    for (;;) {
        const size_t need = m_reader.need();
        if (need == 0) return; // the reply step beneath runs next
        // Measured against a fixed deadline, so a server that trickles single bytes cannot stretch
        // the wait.
        const int64_t left = m_replyDeadline - scaledSteadyMs();
        if (left <= 0) throw std::runtime_error("No response from server in time");
        heldBacklog(m_encoderOutput);
        // The wait is cut into steps of at most a scaled second, so heldBacklog keeps being called
        // while the server is silent.
        const int ready = wake().pollSocket(m_socket.get(), POLLIN, scaledToReal(std::min(left, blockedStepMs)));
        if (ready < 0) return; // stopped
        if (ready > 0) receiveSome(need);
    }
}

void plrn2Broadcaster::state_StandbyResponse()
{
    reply(plrnReply::standby);
    // Pushed before the audio type is known to be valid; if the check below throws, disconnect
    // clears the stack and this step never runs.
    pushState(&plrn2Broadcaster::state_Streaming);
    m_pacer.reset();
    if (!plrnAudioType(m_endpoint.encoderType, m_audioType))
        throw std::runtime_error("Could not find pelorin type code for encoder type " +
                                 m_endpoint.encoderType.hideAsString());
    logInfo(m_logPrefix + "Streaming");
    setStatus("OK");
    m_lastFailure.clear();
    startStreaming();
}

void plrn2Broadcaster::disconnect(const std::string& reason)
{
    setStatus("Disconnected - " + reason);
    const bool fresh = newFailure(m_lastFailure, reason);
    if (fresh) logError(m_logPrefix + reason);
    clearStates();
    pushState(&plrn2Broadcaster::state_Start);
    // Sent again on the next connection: the title cut off on its way, else
    // the last one that went out whole (unless one is already set aside).
    if (m_titleInFlight) {
        m_resendTitle = std::move(m_titleInFlight);
        // A moved-from optional still holds a value, so without the reset an empty title would
        // look as if it were in flight.
        m_titleInFlight.reset();
    } else if (!m_resendTitle) {
        m_resendTitle = m_lastSentTitle;
    }
    // Stays off until startStreaming, so the title set aside waits for a connection that has
    // finished negotiating.
    m_resendDue = false;
    requeueTransferredFiles();
    // The rest of a half-sent frame would be read as the start of a frame on the next connection.
    clearSendBuffer();
    m_reader.reset();
    // The server learns at once that a half-sent file will not be finished.
    closeSocket();
    if (fresh) logError(m_logPrefix + "Waiting 30 seconds");
    waitAfterError();
}

void plrn2Broadcaster::waitAfterError()
{
    stallSleep(25, m_encoderOutput);
    waitForBufferReload(5, m_encoderOutput);
}

// ---- frames

void plrn2Broadcaster::clearSendBuffer()
{
    // m_sent and the audio bounds are offsets into m_send, so they go back to zero together with
    // it.
    m_send.clear();
    m_sent = 0;
    m_sendAudioBegin = m_sendAudioEnd = 0;
    sendBufferChanged();
}

void plrn2Broadcaster::appendHeader(uint16_t type, size_t length)
{
    // Counts header, payload and closing zero byte before anything is appended, so a refused frame
    // leaves the buffer as it was and the reserved capacity is not exceeded.
    if (m_send.size() + length + plrnHeaderSize + 1 > sendBufferCapacity)
        throw std::runtime_error(std::string("writeTHROW") + " overflow error.");
    const auto header = plrnFrameHeader(type, static_cast<unsigned>(length));
    m_send.append(header.data(), header.size());
}

void plrn2Broadcaster::writePacket(const void* payload, size_t length, uint16_t type)
{
    appendHeader(type, length);
    m_send.append(static_cast<const char*>(payload), length);
    m_send.push_back('\0');
    sendBufferChanged();
}

// The buffer has one pair of audio bounds, so it can hold one audio frame at a time; queueAudio
// empties it first.
void plrn2Broadcaster::writeAudioPacket(size_t length, uint16_t type)
{
    appendHeader(type, length);
    // Straight from the encoder's buffer into the frame.
    const size_t at = m_send.size();
    m_send.resize(at + length);
    if (m_encoderOutput.read(m_send.data() + at, static_cast<unsigned>(length)) < length) {
        // A short read leaves part of the frame without audio, so the whole buffer is discarded
        // before the throw.
        clearSendBuffer();
        throw std::runtime_error("Could not fully load data from circular buffer. Internal error.");
    }
    // Raised before sendBufferChanged, which subtracts the unsent audio from it; the other order
    // would publish too low a delivered count.
    m_audioTaken += length;
    m_sendAudioBegin = at;
    m_sendAudioEnd = at + length;
    m_send.push_back('\0');
    sendBufferChanged();
}

// ---- streaming

void plrn2Broadcaster::startStreaming()
{
    delivering();
    // Drops what the negotiation or an earlier connection left behind, including replies owed,
    // which a new connection will not bring.
    clearSendBuffer();
    m_reader.reset();
    m_awaiting = awaited_t::none;
    m_repliesOwed = 0;
    m_resendDue = true;
    m_titleHeadsAudio = false;
    m_titleHeldSinceMs = -1;
    m_blockedSinceMs = -1;
}

void plrn2Broadcaster::state_Streaming()
{
    // Pushed first, so each way out of the pass leads to another one; only a failure, which clears
    // the stack, ends the streaming.
    pushState(&plrn2Broadcaster::state_Streaming);
    // Pacing starts with the first encoded byte.
    if (m_bytesStreamed == 0 && m_encoderOutput.readAvail() == 0) m_pacer.reset();
    serviceFileReplies();
    // Bytes left from an earlier pass go out before anything new is framed.
    if (unsentBytes() == 0) {
        sendBufferDrained();
        if (!frameNext()) {
            // While a title heads its audio, waiting file work does not cancel the idle wait; the
            // passes would otherwise spin until audio arrives.
            idleWait(!m_titleHeadsAudio && specialFileWorkWaiting());
            return;
        }
    }
    sendStreamBytes();
}

bool plrn2Broadcaster::queueAudio()
{
    const bool dbg = debug();
    const uint64_t credit = m_pacer.computeSendCredit(m_encoderOutput.measuredBitrate(), dbg);
    clearSendBuffer();
    if (credit == 0) return false;
    // The smallest figure wins: with 5000 bytes encoded, a credit of 3000 and both limits above
    // that, 3000 are framed.
    const uint64_t n = std::min<uint64_t>(
        {m_encoderOutput.readAvail(), credit, m_pacer.maxTake(), static_cast<uint64_t>(m_maxPayload)});
    if (n == 0) return false;
    if (dbg)
        logDebug(m_logPrefix + "readavail=" + std::to_string(m_encoderOutput.readAvail()) +
                 " writespace=" + std::to_string(m_encoderOutput.writeSpace()));
    writeAudioPacket(static_cast<size_t>(n), m_audioType);
    // Charged when framed, not when sent, so bytes waiting on a slow socket are not granted again.
    m_pacer.taken(n);
    return true;
}

void plrn2Broadcaster::sendStreamBytes()
{
    if (unsentBytes() == 0) return;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default SIGPIPE
    // would end the process.
    const ssize_t r = ::send(m_socket.get(), m_send.data() + m_sent, unsentBytes(), MSG_NOSIGNAL);
    if (r > 0) {
        m_blockedSinceMs = -1;
        sendMoved();
        handedToSocket(static_cast<size_t>(r));
        addBytesSent(static_cast<uint64_t>(r));
        m_bytesStreamed += static_cast<uint64_t>(r);
        if (debug()) logDebug(m_logPrefix + "bytes sent=" + std::to_string(r));
        // A title counts as sent once the socket has the whole buffer, which does not mean that
        // the server has received it.
        if (unsentBytes() == 0) sendBufferDrained();
        return;
    }
    if (r < 0 && !wouldBlock(errno)) throw std::runtime_error("socket send error.");
    // The server's window is full: wait until it takes more (or a reply comes),
    // but a server that takes nothing for the bound is gone: its encoder would
    // block next, and with it every other endpoint's.
    const int64_t now = scaledSteadyMs();
    // Set at the first blocked attempt and kept until bytes move. Blocked since 10000 with a limit
    // of 30000, at 39500 there are 500 ms left, and that is the longest this poll waits.
    if (m_blockedSinceMs < 0) m_blockedSinceMs = now;
    const int64_t left = m_blockedSinceMs + m_timeouts.sendStall - now;
    if (left <= 0) throw std::runtime_error("Send timed out");
    sendBlocked(m_encoderOutput);
    std::chrono::milliseconds wait = scaledToReal(std::min(left, blockedStepMs));
    short events = POLLOUT;
    if (readingReplies()) events |= POLLIN;
    // The wait also ends at the file reply's deadline, so that the next pass can deal with it. The
    // floor of 1 ms keeps an expired deadline from giving a zero or negative wait.
    if (m_awaiting != awaited_t::none)
        wait = std::min(wait, scaledToReal(std::max<int64_t>(m_fileReplyDeadline - scaledSteadyMs(), 1)));
    // The result is not needed: the next pass reads replies and tries the send again in either
    // case.
    wake().pollSocket(m_socket.get(), events, wait);
}

void plrn2Broadcaster::handedToSocket(size_t n)
{
    // The audio frame's payload, counted from the first of these n bytes.
    const auto from = [&](size_t at) { return at > m_sent ? at - m_sent : 0; };
    // Must come before m_sent moves, since the bounds are taken relative to it. With m_sent 100,
    // audio at [50, 300) and n 80, they become 0 and 200, which sent() cuts to 80: all 80 bytes
    // are audio.
    m_audioSent.sent(n, from(m_sendAudioBegin), from(m_sendAudioEnd));
    m_sent += n;
    sendBufferChanged();
}

void plrn2Broadcaster::sendBufferChanged()
{
    const unsigned long queued = unsentSocketBytes(m_socket.get());
    m_unsent.store(unsentBytes() + queued);
    // Adds the audio left in m_send to that in the socket's queue. With 600 bytes here, 150 there
    // and 50000 taken from the encoder, 750 are unsent and 49250 delivered.
    const uint64_t audio =
        overlap(m_sendAudioBegin, m_sendAudioEnd, m_sent, m_send.size()) + m_audioSent.queuedAudio(queued);
    stackLock l(m_countsLock);
    m_counts.unsent = static_cast<unsigned long>(audio);
    m_counts.delivered = m_audioTaken - std::min(audio, m_audioTaken);
}

// Chooses how long a pass with nothing to send may rest, ending early for a reply if one is
// expected.
void plrn2Broadcaster::idleWait(bool fileWorkWaiting)
{
    if (fileWorkWaiting) return; // the next pass sends file data
    sendBufferChanged(); // the socket's queue drains while the sender waits
    const double measured = m_encoderOutput.measuredBitrate();
    int64_t wait = 0;
    if (m_encoderOutput.readAvail() == 0) {
        // Nothing encoded yet: the time a third of a second of audio takes to come.
        const double rate = measured > 0 ? measured : m_rate.bitsPerSecond();
        // Bytes times 8000 over bits per second gives milliseconds: 5333 bytes at 128000 take
        // 333.3, rounded up to 334. The measured rate is preferred, then the configured one, and
        // without either the longest wait applies.
        wait = rate > 0 ? static_cast<int64_t>(std::ceil(m_rate.bytesPerThirdSecond() * 8000.0 / rate)) : longestIdleMs;
    } else {
        wait = m_pacer.msUntilCredit(measured);
    }
    // The floor of 10 ms keeps the thread from spinning. It also keeps the upper bound of the next
    // clamp above its lower bound of 1, as std::clamp requires.
    wait = std::clamp<int64_t>(wait, 10, longestIdleMs);
    if (m_awaiting != awaited_t::none) wait = std::clamp<int64_t>(m_fileReplyDeadline - scaledSteadyMs(), 1, wait);
    if (readingReplies()) {
        wake().pollSocket(m_socket.get(), POLLIN, scaledToReal(wait));
    } else {
        wake().sleepScaled(wait);
    }
}

// Does nothing without a title in flight, so both the send path and the start of a pass may call
// it. The title it stores is the one disconnect falls back on for resending.
void plrn2Broadcaster::sendBufferDrained()
{
    if (!m_titleInFlight) return;
    m_lastSentTitle = std::move(m_titleInFlight);
    m_titleInFlight.reset();
}

// ---- making one

plrn2Broadcaster::settings plrnSettingsOf(const config::endpointInfo_t& endpoint)
{
    plrn2Broadcaster::settings s;
    s.host = endpoint.networkInfo.server;
    s.port = endpoint.networkInfo.port;
    s.streamId = endpoint.networkInfo.plrnStreamID;
    s.userId = endpoint.networkInfo.plrnUserID;
    s.password = endpoint.networkInfo.plrnAuth;
    s.encoderType = endpoint.encoderInfo.encoder;
    s.bitrate = endpoint.encoderInfo.bitrate;
    s.radioMetadata = endpoint.networkInfo.plrnRadioMetadata;
    s.newMetadata = endpoint.networkInfo.plrnNewMetadata;
    // Any other protocol value gives the 2.0 form, which starts with authentication and skips the
    // cipher request.
    s.version21 = endpoint.networkInfo.protocol == config::PROTO_PLRN21;
    return s;
}

namespace {

// One thread that streams and sends the titles.
class plrnSender : public endpointSender {
public:
    explicit plrnSender(const senderParts& p)
        : m_thread(plrnSettingsOf(p.endpoint), p.encoderOutput, p.stalls, p.headStart)
    {
        m_thread.setName("plrn" + std::to_string(p.number));
    }
    void start() override { m_thread.start(); }
    void stop() noexcept override { m_thread.stop(); }
    void join() noexcept override
    {
        // A sender that was never started has no running thread, and joining it then does nothing.
        if (m_thread.isRunning()) m_thread.join();
    }
    // Both accessors return the same object, so neither reference may be used after this sender is
    // destroyed.
    baseBroadcaster& broadcaster() override { return m_thread; }
    metadataSink& titleSink() override { return m_thread; }

private:
    plrnBroadcasterThread m_thread;
};

} // namespace

// The caller owns the result. The broadcaster keeps a reference to the encoder's buffer, which
// must therefore outlive it.
std::unique_ptr<endpointSender> makePlrnSender(const senderParts& parts) { return std::make_unique<plrnSender>(parts); }
