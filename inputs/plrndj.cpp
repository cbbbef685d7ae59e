/*
 * Takes one DJ client's connection through login, stream setup, metadata and audio, as a state
 * machine over framed messages. GETMESSAGE reads a frame and only picks the state for its type;
 * the frame stays held in m_frame until that state's handler has used it. Handlers that answer go
 * through sendReply(), which fills m_replyBuffer and names the state to enter once SENDREPLY has
 * sent it all. Setup, metadata and audio frames first ask through stopped() whether the DJ may go
 * on. KILL drops the recording and the credentials, calls done() and asks the server to delete the
 * protocol.
 */
#include "inputs/plrndj.h"

#include "config/config.h"
#include "core/log.h"
#include "core/logtext.h"
#include "inputs/plrndjlogin.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <stdexcept>

namespace {

constexpr const char* tag = "[DJPROTOCOLPLRN] ";

uniString::utf8 tagged(const uniString::utf8& text) { return uniString::utf8(tag) + text; }
uniString::utf8 safe(const uniString::utf8& text) { return OVN_logger::logSafeText(text, 128); }

// Must stay noreturn in fact as well as in name: receive() ends in it without a return value, and
// the tooLong case has no break after it.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

bool isAudio(uint16_t type)
{
    return type == plrnMsg::AUDIO_MPEG || type == plrnMsg::AUDIO_AAC || type == plrnMsg::AUDIO_VLB ||
           type == plrnMsg::AUDIO_OGG;
}

// The fallback keeps the result non-null for a type that m_setup handles but this table lacks.
const char* setupName(uint16_t type)
{
    static const std::map<uint16_t, const char*> names = {
        {plrnMsg::BROADCASTSETUP, "BROADCASTSETUP"},
        {plrnMsg::NEGOTIATEBUFFERSIZE, "NEGOTIATEBUFFERSIZE"},
        {plrnMsg::STANDBY, "STANDBY"},
        {plrnMsg::FLUSHCACHEDMETADATA, "FLUSHCACHEDMETADATA"},
        {plrnMsg::LISTENERAUTHENTICATION, "LISTENERAUTHENTICATION"},
        {plrnMsg::MAX_PAYLOAD_SIZE, "MAX_PAYLOAD_SIZE"},
        {plrnMsg::MSGMIMETYPE, "MSGMIMETYPE"},
        {plrnMsg::TERMINATE, "TERMINATE"},
        {plrnMsg::ICYNAME, "ICYNAME"},
        {plrnMsg::ICYGENRE, "ICYGENRE"},
        {plrnMsg::ICYURL, "ICYURL"},
        {plrnMsg::ICYPUB, "ICYPUB"},
        {plrnMsg::FILETRANSFERBEGIN, "FILETRANSFERBEGIN"},
    };
    const auto it = names.find(type);
    return it == names.end() ? "SETUP" : it->second;
}

void logAnswer(const plrnStepAnswer& a, const OVN_logger::origin& from, bool debug)
{
    using log_t = plrnStepAnswer::log_t;
    switch (a.level) {
    case log_t::none: break;
    case log_t::echo:
        if (debug) logDebug(a.logText, from);
        break;
    case log_t::info: logInfo(a.logText, from); break;
    case log_t::warning: logWarning(a.logText, from); break;
    }
}

} // namespace

// Indexed by state, so a new state needs its line here; an entry left out keeps the empty value
// from h{}.
const djProtocol::stateHandlers<djProtocolPlrn, djProtocolPlrn::stateCount> djProtocolPlrn::s_handlers = [] {
    stateHandlers<djProtocolPlrn, stateCount> h{};
    h[EMPTY] = &djProtocolPlrn::stateEMPTY;
    h[KILL] = &djProtocolPlrn::stateKILL;
    h[GETMESSAGE] = &djProtocolPlrn::stateGETMESSAGE;
    h[SENDREPLY] = &djProtocolPlrn::stateSENDREPLY;
    h[AUTHENTICATIONREQUEST] = &djProtocolPlrn::stateAUTHENTICATIONREQUEST;
    h[CIPHER] = &djProtocolPlrn::stateCIPHER;
    h[SETUP] = &djProtocolPlrn::stateSETUP;
    h[METADATA] = &djProtocolPlrn::stateMETADATA;
    h[DATA] = &djProtocolPlrn::stateDATA;
    return h;
}();

djProtocolPlrn::djProtocolPlrn(const std::string& peerAddress, int peerPort, inputBuffer_t& ring,
                               djAuthority& manager, currentSourceProvider* titles, const config& options,
                               clock_t now)
    : djProtocol(ring, manager, titles), m_peerAddress(peerAddress), m_peerPort(peerPort), m_now(now),
      m_cipherKey(options.plrnSourceCipherKey()), m_inactivitySeconds(options.corvaneSourceAutoDumpTime()),
      m_debug(options.djDebug())
{
}

// Runs stateKILL() for connections that the server drops without a KILL slice. After a regular
// KILL slice it runs a second time, so whatever is added there must bear repeating. The -1 is
// harmless because stateKILL() ignores its descriptor, and the catches keep exceptions from
// leaving the destructor.
djProtocolPlrn::~djProtocolPlrn()
{
    try {
        stateKILL(-1);
    } catch (const std::exception& e) {
        logError(tagged("~djProtocolPlrn() - ") + e.what());
    } catch (...) {
        logError(tagged("~djProtocolPlrn() - Unknown exception"));
    }
}

microProtocol::timeSliceResult djProtocolPlrn::timeSlice(int fd)
{
    return runState(s_handlers, m_state, KILL, tag, m_peerAddress, fd);
}

void djProtocolPlrn::debugState(const char* name) const
{
    if (m_debug) logDebug(tagged("State ") + name, OVN_logger::fromDJPort(m_peerAddress));
}

microProtocol::timeSliceResult djProtocolPlrn::killNow()
{
    m_state = KILL;
    timeSliceResult r;
    r.transitionImmediatelyToNextState();
    return r;
}

microProtocol::timeSliceResult djProtocolPlrn::awaitingRead()
{
    timeSliceResult r;
    r.nextOperationIsSocketRead();
    return r;
}

// ---- frames ----

size_t djProtocolPlrn::receive(int fd, unsigned char* dst, size_t n)
{
    const ssize_t got = ::recv(fd, dst, n, 0);
    if (got > 0) {
        m_lastActivity = m_now();
        return static_cast<size_t>(got);
    }
    // A closed peer, for which recv() gives 0, is thrown as an error, so a returned 0 means only
    // that nothing has arrived yet.
    if (got == 0) fail("Remote socket was closed while waiting for password");
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    fail("Socket error " + std::to_string(errno));
}

void djProtocolPlrn::dropped(const uniString::utf8& record)
{
    // Only the first drop of a run is logged here; handled() reports the others once a usable
    // frame comes.
    if (m_droppedFrames++ == 0) logError(record, OVN_logger::fromDJPort(m_peerAddress));
}

void djProtocolPlrn::handled()
{
    // The first drop has had its own record, hence the minus one: after 5 drops in a row this says
    // 4 more.
    if (m_droppedFrames > 1)
        logError(tagged(std::to_string(m_droppedFrames - 1) + " more frames dropped before this one was handled"), OVN_logger::fromDJPort(m_peerAddress));
    m_droppedFrames = 0;
}

// The sum runs on across slices, since the search for a frame may take several reads.
// stateGETMESSAGE() sets it back to 0 once a whole frame is there.
void djProtocolPlrn::noteSkippedBytes()
{
    const size_t skipped = m_frame.takeSkipped();
    if (skipped == 0) return;
    if (m_skippedBytes == 0 && m_debug) logDebug(tagged("Searching for sync"), OVN_logger::fromDJPort(m_peerAddress));
    m_skippedBytes += skipped;
}

microProtocol::timeSliceResult djProtocolPlrn::stateEMPTY(int)
{
    debugState("EMPTY");
    m_djLogin.clear();
    m_djPassword.clear();
    m_replyBuffer.clear();
    m_frame.consume();
    m_state = GETMESSAGE;
    m_nextState = EMPTY;
    m_lastActivity = m_now();
    return awaitingRead();
}

microProtocol::timeSliceResult djProtocolPlrn::stateGETMESSAGE(int fd)
{
    // Tested before the read, so a connection past its time fails even with bytes waiting.
    if (timedOut()) fail("Timeout while waiting to receive packet");
    const auto result = m_frame.read([this, fd](unsigned char* dst, size_t n) { return receive(fd, dst, n); });
    noteSkippedBytes();
    switch (result) {
    case plrnDJFrameReader::result_t::wouldBlock: return awaitingRead();
    // A payload over the maximum is thrown as an error, while a bad terminator costs one frame and
    // reading goes on.
    case plrnDJFrameReader::result_t::tooLong:
        fail("Message payload of " + std::to_string(m_frame.announcedLength()) + " bytes is larger than the maximum of " +
             std::to_string(plrnMaxPayload));
    case plrnDJFrameReader::result_t::badTerminator: {
        dropped(tagged("Message had invalid terminator, tossing and retrying"));
        timeSliceResult r;
        r.transitionImmediatelyToNextState();
        return r;
    }
    case plrnDJFrameReader::result_t::frame: break;
    }
    if (m_skippedBytes > 0 && m_debug) logDebug(tagged("Sync found after " + std::to_string(m_skippedBytes) + " bytes"),
                                              OVN_logger::fromDJPort(m_peerAddress));
    m_skippedBytes = 0;

    const uint16_t type = m_frame.type();
    // Only the state changes here; the handler runs in a later slice and finds the frame still
    // held. An unknown type has no handler, so its frame is consumed on the spot and m_state stays
    // GETMESSAGE, which is how the test below tells the two apart.
    if (type == plrnMsg::AUTHENTICATIONREQUEST) m_state = AUTHENTICATIONREQUEST;
    else if (type == plrnMsg::CIPHER) m_state = CIPHER;
    else if (plrnDJStreamSetup::handles(type)) m_state = SETUP;
    else if (type == plrnMsg::METADATAXML || type == plrnMsg::METADATAXMLNEW) m_state = METADATA;
    else if (isAudio(type)) m_state = DATA;
    else {
        dropped(tagged("No support for msg code " + std::to_string(type)));
        m_frame.consume();
    }
    if (m_state != GETMESSAGE) handled();
    m_lastActivity = m_now();
    timeSliceResult r;
    r.transitionImmediatelyToNextState();
    return r;
}

// Answers the held frame and gives it up. The type is read before consume() because the reply
// carries the type of the request. The state in next is entered only after the whole reply has
// been sent, so a refusal followed by KILL still goes out first.
microProtocol::timeSliceResult djProtocolPlrn::sendReply(const std::string& text, state_t next)
{
    const uint16_t type = m_frame.type();
    m_frame.consume();
    // Counts the text, its zero byte, the header and one byte more: a text of 10 characters needs
    // plrnHeaderSize + 12 bytes.
    if (text.size() + 1 + plrnHeaderSize + 1 > plrnMaxFrame)
        fail("formMessage message payload " + std::to_string(text.size() + 1) + " is too big");
    m_replyBuffer.clear();
    m_replyBuffer.writeTHROW(plrnFrame(type, text + '\0'), false);
    m_state = SENDREPLY;
    m_nextState = next;
    m_lastActivity = m_now();
    timeSliceResult r;
    r.nextOperationIsSocketWrite();
    return r;
}

microProtocol::timeSliceResult djProtocolPlrn::stateSENDREPLY(int fd)
{
    debugState("SENDREPLY");
    if (m_replyBuffer.readAvail() > 0 && m_replyBuffer.send(fd) > 0) m_lastActivity = m_now();
    timeSliceResult r;
    // Checked before the timeout, so a reply that has just gone out in full is not failed for
    // being late.
    if (m_replyBuffer.readAvail() == 0) {
        m_replyBuffer.clear();
        m_state = m_nextState;
        m_nextState = EMPTY;
        m_lastActivity = m_now();
        r.transitionImmediatelyToNextState();
        return r;
    }
    if (timedOut()) fail("Timeout int SENDREPLY");
    r.nextOperationIsSocketWrite();
    return r;
}

// Discards unsent reply bytes, so an answer the client should still get has to go through
// sendReply() with KILL as its next state.
microProtocol::timeSliceResult djProtocolPlrn::stateKILL(int)
{
    debugState("KILL");
    m_state = EMPTY;
    m_replyBuffer.clear();
    m_recordFile.reset();
    m_djLogin.clear();
    m_djPassword.clear();
    done();
    m_lastActivity = m_now();
    timeSliceResult r;
    r.nextOperationIsProtocolDelete();
    return r;
}

// ---- login ----

microProtocol::timeSliceResult djProtocolPlrn::stateCIPHER(int)
{
    debugState("CIPHER");
    const plrnCipherAnswer answer = plrnCipherStep(m_frame.payloadText(), m_cipherKey);
    // From now on stateAUTHENTICATIONREQUEST() hands the key to the parser. A refused cipher is
    // answered as well, and then leads to KILL.
    if (answer.accepted) m_cipherActive = true;
    else logWarning(answer.warning, OVN_logger::fromDJPort(m_peerAddress));
    return sendReply(answer.reply, answer.accepted ? GETMESSAGE : KILL);
}

// May run many times for one request: while the manager answers RUN_WAIT, neither m_state nor the
// held frame changes, so the next slice parses the same frame and asks again. Every other outcome
// gives up the frame through sendReply().
microProtocol::timeSliceResult djProtocolPlrn::stateAUTHENTICATIONREQUEST(int)
{
    debugState("AUTHENTICATIONREQUEST");
    m_lastActivity = m_now();
    const plrnAuthentication auth = plrnParseAuthentication(m_frame.payloadFields(), m_cipherActive ? &m_cipherKey : nullptr);
    if (!auth.parsed) {
        logWarning(tagged("Authentication string parse error"), OVN_logger::fromDJPort(m_peerAddress));
        return sendReply(plrnAuthParseErrorReply(auth.version), KILL);
    }
    // Has to come before m_djLogin is overwritten, because stopped() and the recording's name go
    // on using the granted login. Unlike the other refusals, this one keeps the connection open.
    if (permissionGranted()) {
        // The slot stays with the login it was granted to; asking again would
        // only make this connection wait on itself.
        logWarning(tagged("Second login on the connection of DJ `") + safe(m_djLogin) + "' refused", OVN_logger::fromDJPort(m_peerAddress));
        return sendReply(plrnAuthDenyReply(auth.version), GETMESSAGE);
    }
    m_djLogin = auth.login;
    // Credentials that cannot be read are a wrong password to the manager: it
    // counts them against the peer and logs the refusal. No account that can
    // log in has an empty password.
    m_djPassword = auth.readable ? auth.password : uniString::utf8();
    const int permission = requestRunPermission(m_djLogin, m_djPassword, m_peerAddress, m_peerPort, m_archive);
    if (permission == djAuthority::RUN_WAIT) {
        // 0 means that no wait is running, so repeats keep the first start time. The limit is
        // inclusive: with 30 seconds, a wait begun at 100 is asked again at 130 and refused at
        // 131.
        if (m_waitStarted == 0) m_waitStarted = m_now();
        if (m_now() - m_waitStarted <= m_inactivitySeconds) {
            // The frame stays held: the same request is asked again.
            timeSliceResult r;
            r.timeoutSeconds = 0;
            r.timeoutMicroseconds = 500000;
            return r;
        }
        logWarning(tagged("Login of `") + safe(m_djLogin) + "' refused: the DJ on the air did not leave in time", OVN_logger::fromDJPort(m_peerAddress));
        m_waitStarted = 0;
        return sendReply(plrnAuthDenyReply(auth.version), KILL);
    }
    m_waitStarted = 0;
    // The manager has logged why.
    if (permission != djAuthority::RUN_GRANTED) return sendReply(plrnAuthDenyReply(auth.version), KILL);
    logInfo(tagged("DJ `") + safe(m_djLogin) + "' connected using version " +
            OVN_logger::logSafeText(auth.version, 32), OVN_logger::fromDJPort(m_peerAddress));
    return sendReply(plrnAuthAllowReply(auth.version), GETMESSAGE);
}

// ---- the stream ----

bool djProtocolPlrn::stopped(const std::string& streamType)
{
    // Asked anew for each setup, metadata and audio frame before its content is used, so the
    // manager can end a stream that is already running. The callers then leave through killNow(),
    // without a reply.
    return requestContinuePermission(m_djLogin, m_djPassword, streamType) == djAuthority::STOP;
}

void djProtocolPlrn::openRecording()
{
    // Ends the old recording first, so a second accepted MIME type does not go on writing to the
    // file of the first. Without m_archive no file is open, which stateDATA() tests for.
    m_recordFile.reset();
    if (m_archive) m_recordFile = openRecordFile(makeRecordFileName(m_djLogin, m_setup.recordFileSuffix()));
}

microProtocol::timeSliceResult djProtocolPlrn::stateSETUP(int)
{
    const uint16_t type = m_frame.type();
    if (type == plrnMsg::ICYNAME || type == plrnMsg::ICYGENRE || type == plrnMsg::ICYURL || type == plrnMsg::ICYPUB) {
        if (m_debug) logDebug(tagged(setupName(type)), OVN_logger::fromDJPort(m_peerAddress));
    } else {
        debugState(setupName(type));
    }
    // A MIME type frame is the one that announces a type, so the type stored so far is not passed
    // for it.
    if (stopped(type == plrnMsg::MSGMIMETYPE ? std::string() : m_setup.streamType())) return killNow();
    const plrnStepAnswer answer = m_setup.handle(type, m_frame.payloadText(), m_djLogin);
    logAnswer(answer, OVN_logger::fromDJPort(m_peerAddress), m_debug);
    // Recording waits for an accepted MIME type because the file name takes its suffix from
    // m_setup.
    if (answer.mimeAccepted) openRecording();
    return sendReply(answer.reply, answer.end ? KILL : GETMESSAGE);
}

microProtocol::timeSliceResult djProtocolPlrn::stateMETADATA(int)
{
    debugState(m_frame.type() == plrnMsg::METADATAXML ? "METADATAXML" : "METADATAXMLNEW");
    if (stopped(m_setup.streamType())) return killNow();
    uniString::utf8 error;
    // Returns something only when there is a message to relay. An error is reported separately, so
    // the two are tested independently.
    const auto whole = m_metadata.add(m_frame.type(), m_frame.payload(), m_djLogin, error);
    m_frame.consume();
    if (!error.empty()) logError(error, OVN_logger::fromDJPort(m_peerAddress));
    if (whole) {
        logInfo(tagged("Relaying metadata for DJ `") + safe(m_djLogin) + "'", OVN_logger::fromDJPort(m_peerAddress));
        metadataSink::metaEntry entry;
        entry.rawMetadata = whole->text;
        // The type comes from the message, since the frame has been consumed by now.
        if (whole->type == plrnMsg::METADATAXML) entry.fromPlrnDJ1() = true;
        else entry.fromPlrnDJ2() = true;
        distributeTitle(entry, m_djLogin);
    }
    // Metadata and audio get no reply, so control goes straight back to GETMESSAGE and not through
    // SENDREPLY.
    m_state = GETMESSAGE;
    m_lastActivity = m_now();
    return awaitingRead();
}

microProtocol::timeSliceResult djProtocolPlrn::stateDATA(int)
{
    if (stopped(m_setup.streamType())) return killNow();
    // This is a view, not a copy, so the frame may be consumed only after both the feed and the
    // recording have used it.
    const std::string_view audio = m_frame.payload();
    const time_t now = m_now();
    const size_t taken = feedDJInput(audio.data(), audio.size());
    // What feedDJInput() did not take is not offered again. Losses are reported once per clock
    // second: 40 short feeds with the same value of now give one record.
    if (taken < audio.size() && now != m_lastLossReport) {
        m_lastLossReport = now;
        logError(tagged("Data arriving too fast for processing - some has been lost in the last second."), OVN_logger::fromDJPort(m_peerAddress));
    }
    // Gets the whole payload, including what feedDJInput() did not take, so a loss on the air need
    // not be a gap in the recording.
    if (m_recordFile) (void)std::fwrite(audio.data(), 1, audio.size(), m_recordFile.get());
    m_frame.consume();
    m_state = GETMESSAGE;
    m_lastActivity = now;
    return awaitingRead();
}
