#pragma once
// The server side of the Pelorin DJ protocol (2.0 and 2.1): framed requests,
// each handled one answered with one reply frame of its own type; the 2.1
// cipher for the credentials; the stream set-up; audio frames into the DJ
// input ring (and the recording when the account archives); title documents
// in metadata frames to the source-and-endpoint manager as the DJ's titles.
// Used only by its listener's thread.

#include "core/buffer.h"
#include "core/fileutil.h"
#include "inputs/djprotocol.h"
#include "inputs/plrndjframe.h"
#include "inputs/plrndjmeta.h"
#include "inputs/plrndjsetup.h"

#include <ctime>
#include <string>

class djProtocolPlrn : public djProtocol {
public:
    enum state_t {
        EMPTY = 0,
        KILL = 1,
        GETMESSAGE = 2,
        SENDREPLY = 3,
        AUTHENTICATIONREQUEST = 4,
        CIPHER = 5,
        SETUP = 6,    // the set-up messages and terminate
        METADATA = 18, // 0x3901 and 0x3902
        DATA = 21,
    };
    static constexpr size_t stateCount = DATA + 1;

    static constexpr size_t replyBufferSize = 1024;

    using clock_t = time_t (*)();
    // Reads the cipher key, the inactivity limit and djdebug of options once, here.
    djProtocolPlrn(const std::string& peerAddress, int peerPort, inputBuffer_t& ring, djAuthority& manager,
                   currentSourceProvider* titles, const config& options, clock_t now = &djMgr::systemClock);
    // Closes the recording and gives the DJ slot back when it holds it.
    ~djProtocolPlrn() override;

    timeSliceResult timeSlice(int fd) override;

    state_t state() const { return m_state; }
    const std::string& streamType() const { return m_setup.streamType(); }

private:
    timeSliceResult stateEMPTY(int fd);
    timeSliceResult stateKILL(int fd);
    timeSliceResult stateGETMESSAGE(int fd);
    timeSliceResult stateSENDREPLY(int fd);
    timeSliceResult stateAUTHENTICATIONREQUEST(int fd);
    timeSliceResult stateCIPHER(int fd);
    timeSliceResult stateSETUP(int fd);
    timeSliceResult stateMETADATA(int fd);
    timeSliceResult stateDATA(int fd);

    // Queues one reply frame of the held request's type (consumed here) and
    // goes on with next once it is sent.
    timeSliceResult sendReply(const std::string& text, state_t next);
    // A stream message that the DJ manager no longer allows: KILL without a reply.
    bool stopped(const std::string& streamType);
    timeSliceResult killNow();
    timeSliceResult awaitingRead();
    size_t receive(int fd, unsigned char* dst, size_t n);
    bool timedOut() const { return m_now() - m_lastActivity > m_inactivitySeconds; }
    void debugState(const char* name) const;
    // Frames dropped in a row are one spell: the first is logged, and how
    // many followed it once a frame is handled again.
    void dropped(const uniString::utf8& record);
    void handled();
    void noteSkippedBytes();
    void openRecording();

    const std::string m_peerAddress;
    const int m_peerPort;
    const clock_t m_now;
    const uniString::utf8 m_cipherKey;
    const long m_inactivitySeconds;
    const bool m_debug;

    plrnDJFrameReader m_frame;
    buffer<char, nullLock> m_replyBuffer{replyBufferSize};
    plrnDJStreamSetup m_setup;
    plrnMetadataAssembler m_metadata;
    bool m_cipherActive = false;
    uniString::utf8 m_djLogin; // the login asked for; once granted, never changed
    uniString::utf8 m_djPassword;
    state_t m_state = EMPTY;
    state_t m_nextState = EMPTY;
    time_t m_lastActivity = 0;
    time_t m_waitStarted = 0; // first run-permission answer "wait" of this request
    time_t m_lastLossReport = 0;
    bool m_archive = false;
    fileUtil::filePtr m_recordFile;
    unsigned long m_droppedFrames = 0;
    size_t m_skippedBytes = 0; // the sync search's spell
    static const stateHandlers<djProtocolPlrn, stateCount> s_handlers;
};
