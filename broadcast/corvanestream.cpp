/*
 * Keeps one streaming connection going: operator() alternates connect() and session() until it is
 * stopped, and session() logs in, sends the header block and then pumps encoder output through
 * sendStream(). The steps return false when the pass is over and throw netError on network
 * trouble; connectFailed() and kill() close the socket, announce the link and wait before the next
 * try. m_pacer limits how many bytes may go, m_encoderOutput supplies them. Two members carry over
 * from try to try: m_spell holds the failures already logged, and m_established decides whether a
 * drop is announced as expected or down.
 */
#include "broadcast/corvanestream.h"

#include "broadcast/netio.h"
#include "config/config.h"
#include "core/log.h"
#include "core/logtext.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace {

// The longest reply line the login takes.
constexpr size_t maxReplyLine = 4096;
// The login wait looks at the encoder's backlog once a (scaled) second.
constexpr int64_t replyStepMs = 1000;
// Log records show at most this much of a server's text.
constexpr size_t logTextCap = 200;

// Station texts go into header lines: a line break there would start a header of its own.
std::string headerValue(const uniString::utf8& text)
{
    std::string v = text.hideAsString();
    v.erase(std::remove_if(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n'; }), v.end());
    return v;
}

std::string headerLine(const char* key, const std::string& value) { return key + value + "\r\n"; }

} // namespace

// m_take has room for one second of audio, kept between 1 and 262144 bytes: 16000 bytes per second
// give 16000, a rate of 0 gives 1. m_logPrefix must stay declared before m_pacer, which is built
// from it.
corvaneStream::corvaneStream(const uniString::utf8& host, int port, const uniString::utf8& password,
                             const streamRate& rate, const uniString::utf8& encoderType, encoderBuffer& encoderOutput,
                             broadcastStallManager& stalls, replayGainHeadStart* headStart)
    : baseBroadcaster(stalls, headStart), m_logPrefix("[STREAM] " + std::to_string(std::rand())), m_host(host),
      m_port(port), m_password(password), m_rate(rate), m_encoderType(encoderType), m_encoderOutput(encoderOutput),
      m_pacer(rate, m_logPrefix, scaledSteadyMs), m_take(std::min<size_t>(std::max(rate.bytesPerSecond(), 1), 262144))
{
    m_stateNames = {{EMPTY, "EMPTY"},           {SENDPASS, "SENDPASS"}, {KILL, "KILL"},        {SENDMSG, "SENDMSG"},
                    {SENDSTREAM, "SENDSTREAM"}, {GETREPLY, "GETREPLY"}, {SENDINFO, "SENDINFO"}};
    setStatus("Disconnected");
}

corvaneStream::~corvaneStream() { closeSocket(); }

void corvaneStream::stop() noexcept
{
    // Stop first, wake second: a reader woken before the stop is visible would go back to waiting.
    baseBroadcaster::stop();
    m_encoderOutput.wakeReaders();
}

std::string corvaneStream::headerBlock(const streamRate& rate, const uniString::utf8& encoderType)
{
    const std::string type = encoderType.hideAsString();
    std::string h;
    h += headerLine("icy-name:", headerValue(gConfig.icyName()));
    h += headerLine("icy-genre:", headerValue(gConfig.icyGenre()));
    h += headerLine("icy-url:", headerValue(gConfig.icyUrl()));
    h += headerLine("icy-irc:", headerValue(gConfig.icyIrc()));
    h += headerLine("icy-icq:", headerValue(gConfig.icyIcq()));
    h += headerLine("icy-zek:", headerValue(gConfig.icyZek()));
    h += headerLine("icy-pub:", std::to_string(gConfig.icyPub()));
    // "mp3" becomes audio/mpeg; another type keeps its own name, so "aac" gives audio/aac.
    h += headerLine("content-type:audio/", type == "mp3" ? std::string("mpeg") : headerValue(encoderType));
    h += headerLine("icy-prebuffer:", std::to_string(rate.bytesIn(4)));
    h += headerLine("icy-br:", std::to_string(rate.bitsPerSecond() / 1000));
    return h + "\r\n";
}

int corvaneStream::operator()()
{
    logInfo(m_logPrefix + " Giving replay gain calculator a head start");
    waitForHeadStart();
    logInfo(m_logPrefix + " Running");
    setState(EMPTY);
    m_replyLines = 0;
    while (!stopped()) {
        try {
            if (connect()) session();
        } catch (const std::exception& e) {
            // Whatever went wrong, this endpoint alone starts over.
            logError(m_logPrefix + " " + OVN_logger::logSafeText(e.what(), logTextCap));
            kill("");
        } catch (...) {
            logError(m_logPrefix + " Unknown exception");
            kill("");
        }
    }
    closeSocket();
    setStatus("Disconnected");
    return 0;
}

bool corvaneStream::connect()
{
    // m_spell is emptied only once a header block has gone out, so repeated tries within a spell
    // log no progress.
    const bool quiet = !m_spell.empty();
    setStatus("Connecting");
    if (!quiet) logInfo(m_logPrefix + " Creating stream socket");
    try {
        socketOps::uniqueSocket s = makeClientSocket();
        boundSendQueue(s.get(), m_rate);
        setSocket(std::move(s));
    } catch (const netError&) {
        connectFailed("Error creating stream socket", " Error creating stream socket [waiting 30s]");
        return false;
    }
    const std::string host = m_host.hideAsString();
    if (!isDottedIPv4(host) && !quiet) logInfo(m_logPrefix + " Resolving stream host");
    const std::string address = resolveIPv4(host);
    if (address.empty()) {
        connectFailed("Error resolving stream host", " Error resolving stream host [waiting 30s]");
        return false;
    }
    try {
        const auto timeout = scaledToReal(m_timeouts.connect);
        // The stream goes to the port above the configured one: 8000 gives 8001, and the modulo
        // keeps the result within 16 bits. False ends the pass without connectFailed(), so nothing
        // is logged and no wait follows.
        if (!connectWithin(m_socket.get(), address, (m_port + 1) % 65536, timeout, wake())) return false;
    } catch (const netError& e) {
        if (debug()) logDebug(m_logPrefix + " " + e.what());
        connectFailed("Error connecting to stream host", " Error connecting to stream host [waiting 30s]");
        return false;
    }
    setState(SENDPASS);
    if (!quiet) logInfo(m_logPrefix + " Connected to host server");
    return true;
}

unsigned long corvaneStream::queuedBytes() const
{
    stackLock l(m_socketLock);
    return m_socket.valid() ? unsentSocketBytes(m_socket.get()) : 0;
}

void corvaneStream::setSocket(socketOps::uniqueSocket s)
{
    stackLock l(m_socketLock);
    m_socket = std::move(s);
}

void corvaneStream::closeSocket() { setSocket(socketOps::uniqueSocket()); }

void corvaneStream::connectFailed(const char* status, const char* warning)
{
    if (newFailure(warning)) logWarning(m_logPrefix + warning);
    setStatus(status);
    closeSocket();
    // Announced before the waits: while the link is expected the title updater holds its titles,
    // and they would sit there through the whole pause.
    setLink(link::down);
    stallSleep(25, m_encoderOutput);
    waitForBufferReload(5, m_encoderOutput);
}

void corvaneStream::session()
{
    try {
        // On false there is nothing left to clean up here: either the thread is stopping or kill()
        // has already run.
        if (!negotiate() || !sendInfo()) return;
        while (!stopped()) sendStream();
    } catch (const netError& e) {
        // m_state tells the phases apart: sendMessage sets SENDSTREAM only after the whole header
        // block is out, so an error while sending it still counts as a login failure.
        if (m_state != SENDSTREAM) {
            // A try that fails in the login is a failure of its own, not the
            // lost stream (of the same cause) once more; a spell of them is
            // one, whichever way the socket tells of it.
            const std::string failure = " Error logging in to stream host";
            kill(failure + ": " + e.what(), failure);
            return;
        }
        // Before the title is scheduled again: it is for the next stream.
        setLink(link::expected);
        if (m_onStreamFailure) m_onStreamFailure();
        kill(std::string(" ") + e.what());
    }
}

bool corvaneStream::sendMessage(const std::string& message, state_t next)
{
    setState(SENDMSG);
    const auto stall = scaledToReal(m_timeouts.sendStall);
    if (!sendAllWithin(m_socket.get(), message.data(), message.size(), stall, wake())) return false;
    setState(next);
    return true;
}

bool corvaneStream::negotiate()
{
    setStatus("Negotiating");
    if (!sendMessage(m_password.hideAsString() + "\r\n", GETREPLY)) return false;
    return readReply();
}

bool corvaneStream::readReply()
{
    m_replyLines = 0;
    // One deadline for all lines, so a server that sends them slowly gains no extra time.
    const int64_t deadline = scaledSteadyMs() + m_timeouts.reply;
    std::string line;
    char chunk[512];
    while (!stopped()) {
        const int64_t left = deadline - scaledSteadyMs();
        if (left <= 0) {
            kill(" Timed out waiting for the server's reply");
            return false;
        }
        heldBacklog(m_encoderOutput);
        const long got =
            recvWithin(m_socket.get(), chunk, sizeof chunk, scaledToReal(std::min(left, replyStepMs)), wake());
        // line outlives the chunk, so a reply split into "O" and "K\r\n" is still read as "OK". A
        // count of zero or less skips this loop and leads back to the stop and deadline checks.
        for (long i = 0; i < got; ++i) {
            const char c = chunk[i];
            if (c == '\r') continue;
            if (c != '\n') {
                if (line.size() >= maxReplyLine) {
                    kill(" Reply line from server too long");
                    return false;
                }
                line += c;
                continue;
            }
            if (line.empty()) {
                setState(SENDINFO);
                m_replyLines = 0;
                return true;
            }
            if (!handleReplyLine(line)) return false;
            ++m_replyLines;
            line.clear();
        }
    }
    return false;
}

bool corvaneStream::handleReplyLine(const std::string& line)
{
    if (m_replyLines != 0) return true; // icy-caps: and the rest are not needed
    const uniString::utf8 shown = OVN_logger::logSafeText(line, logTextCap);
    // The first line alone decides: "OK2" passes, while "invalid password" drops the connection
    // and is quoted in the warning.
    if (line.find("OK") == std::string::npos) {
        kill(" Got response from server[" + shown.hideAsString() + "]");
        return false;
    }
    logInfo(m_logPrefix + " Host server gave success (" + shown + ")");
    logInfo(m_logPrefix + " Stream to " + (m_host.empty() ? uniString::utf8("server") : m_host) + " established");
    return true;
}

bool corvaneStream::sendInfo()
{
    const std::string header = headerBlock(m_rate, m_encoderType);
    m_pacer.reset();
    logInfo(m_logPrefix + " Sending stream information");
    setStatus("OK");
    if (!sendMessage(header, SENDSTREAM)) return false;
    delivering();
    // Cleared here, not after the connect: a server that accepts connections but refuses the login
    // stays in the same spell, and its failures are not logged anew each time.
    m_spell.clear();
    m_established = true;
    setLink(link::up);
    return true;
}

void corvaneStream::sendStream()
{
    // m_bytesStreamed is never reset, so this applies only before the first audio goes out: pacing
    // starts with the first encoded bytes, not during the wait for them.
    if (m_bytesStreamed == 0 && m_encoderOutput.readAvail() == 0) m_pacer.reset();
    const bool dbg = debug();
    const double rate = m_encoderOutput.measuredBitrate();
    const uint64_t credit = m_pacer.computeSendCredit(rate, dbg);
    if (credit == 0) {
        idleWait(m_pacer.msUntilCredit(rate));
        return;
    }
    if (dbg)
        logDebug(m_logPrefix + " readavail=" + std::to_string(m_encoderOutput.readAvail()) +
                 " writespace=" + std::to_string(m_encoderOutput.writeSpace()));
    // The smallest limit wins: credit 50000, maxTake 20000 and a buffer of 16000 give 16000. The
    // buffer's size also bounds the cast.
    const auto want = static_cast<unsigned int>(std::min<uint64_t>({credit, m_pacer.maxTake(), m_take.size()}));
    const unsigned int got = m_encoderOutput.read(m_take.data(), want);
    if (dbg) logDebug(m_logPrefix + " amt loaded=" + std::to_string(got));
    if (got == 0) {
        // Until the encoder writes more; stop() and the stop flag end it too,
        // and the bound covers a stop() just before the wait began.
        if (!stopped()) m_encoderOutput.waitForData(0, std::chrono::seconds(1));
        return;
    }
    m_pacer.taken(got);
    if (!sendStreamWithin(m_socket.get(), m_take.data(), got, scaledToReal(m_timeouts.sendStall), m_encoderOutput))
        return;
    addBytesSent(got);
    m_bytesStreamed += got;
    if (dbg) logDebug(m_logPrefix + " bytes sent=" + std::to_string(got));
}

void corvaneStream::idleWait(int64_t scaledMs)
{
    // The server sends nothing once streaming: anything readable is its
    // leaving (or chatter), noticed even while there is no audio to send.
    if (wake().pollSocket(m_socket.get(), POLLIN | POLLRDHUP, scaledToReal(scaledMs)) <= 0) return;
    char discard[512];
    // MSG_DONTWAIT, since a wakeup does not promise data. Zero is the server's orderly close; the
    // netError ends the session and leads to the reconnect. Bytes that did arrive are thrown away.
    const ssize_t got = ::recv(m_socket.get(), discard, sizeof discard, MSG_DONTWAIT);
    if (got == 0) throw netError("Connection closed by peer");
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        throw netError("Receive failed (" + socketOps::errString(errno) + ")");
}

void corvaneStream::kill(const std::string& cause, const std::string& spell)
{
    setState(KILL);
    setStatus("Disconnected");
    if (newFailure(!spell.empty() ? spell : cause.empty() ? std::string(" Disconnecting") : cause)) {
        if (!cause.empty()) logWarning(m_logPrefix + cause);
        logWarning(m_logPrefix + " Disconnecting from stream host [waiting 10s]");
    }
    closeSocket();
    // A stream that was up is expected back; a try that failed waits its turn.
    setLink(m_established ? link::expected : link::down);
    // Cleared after its use above: when a running stream drops, the link goes to expected, and if
    // the next login fails as well it goes to down, so titles are no longer held back.
    m_established = false;
    m_pacer.reset();
    setState(EMPTY);
    m_replyLines = 0;
    // Five and five make the 10 s named in the warning. They come last, so that the title updater
    // hears of the link before the pause.
    stallSleep(5, m_encoderOutput);
    waitForBufferReload(5, m_encoderOutput);
}

bool corvaneStream::newFailure(const std::string& text)
{
    // A server on its way back fails one try this way and the next that way:
    // each kind is told once a spell, and a server that makes up new ones
    // (its reply line) fills the log no further than this.
    constexpr size_t kindsPerSpell = 8;
    if (m_spell.size() >= kindsPerSpell) return false;
    // insert() reports true only for a new text: the kinds A, B, A give true, true, false. After
    // eight kinds everything is refused until sendInfo() clears the set.
    return m_spell.insert(text).second;
}

void corvaneStream::setLink(link l)
{
    // Reports changes only. m_link starts as expected, the state corvane1Sender gives the title
    // updater, so the first call of the hook is for up or down.
    if (l == m_link) return;
    m_link = l;
    if (m_onLinkChange) m_onLinkChange(l);
}

void corvaneStream::setState(state_t s)
{
    m_state = s;
    if (debug()) logDebug(m_logPrefix + " State Transition " + m_stateNames[s]);
}

bool corvaneStream::debug() const { return gConfig.corvaneDebug(); }
