#pragma once
// The server side of the Corvane 1 DJ source protocol: a login:password line,
// "OK2" or "invalid password", header lines up to an empty one, then raw
// audio into the DJ input ring (and the recording when the account archives)
// until the DJ leaves or the DJ manager tells it to stop.

#include "core/buffer.h"
#include "core/fileutil.h"
#include "inputs/djprotocol.h"

#include <ctime>
#include <string>

class djProtocolCorvane : public djProtocol {
public:
    enum state_t { EMPTY = 0, NEEDPASS = 1, CHECKPASS = 2, KILL = 3, SENDREPLY = 4, GETICY = 5, GETSTREAM = 6 };
    static constexpr size_t stateCount = GETSTREAM + 1;

    static constexpr size_t maxCredentialLength = 250;
    static constexpr size_t maxHeaderLength = 1024;
    static constexpr size_t audioChunk = 16384;

    using clock_t = time_t (*)();
    // options (its inactivity limit and djdebug, read as they change) outlive it.
    djProtocolCorvane(const std::string& peerAddress, int peerPort, inputBuffer_t& ring, djAuthority& manager,
                      currentSourceProvider* titles, const config& options, clock_t now = &djMgr::systemClock);
    // Closes the recording and gives the DJ slot back when it holds it.
    ~djProtocolCorvane() override;

    timeSliceResult timeSlice(int fd) override;

    state_t state() const { return m_state; }
    const std::string& decoderType() const { return m_decoderType; }

private:
    timeSliceResult stateEMPTY(int fd);
    timeSliceResult stateNEEDPASS(int fd);
    timeSliceResult stateCHECKPASS(int fd);
    timeSliceResult stateKILL(int fd);
    timeSliceResult stateSENDREPLY(int fd);
    timeSliceResult stateGETICY(int fd);
    timeSliceResult stateGETSTREAM(int fd);

    void parseIcyLine();
    bool timedOut() const;
    long inactivityLimit() const;
    void debugState(const char* name) const;
    void closeRecordFile();
    void openRecording();
    timeSliceResult sendReply(const char* reply, state_t next);

    const std::string m_peerAddress;
    const int m_peerPort;
    const config& m_options;
    const clock_t m_now;
    buffer<char, nullLock> m_lineBuffer{maxHeaderLength};
    uniString::utf8 m_djLogin;
    uniString::utf8 m_djPassword;
    uniString::utf8 m_credentialLine;
    state_t m_state = EMPTY;
    state_t m_nextState = EMPTY;
    time_t m_lastActivity = 0;
    time_t m_waitStarted = 0; // first run-permission request of this login
    int m_icyLineCount = 0;
    fileUtil::filePtr m_recordFile;
    bool m_streamStarted = false;
    bool m_recordStream = false;
    time_t m_lastLossReport = 0;
    std::string m_decoderType = "mp3";
    std::string m_contentSubtype = "mpeg";
    static const stateHandlers<djProtocolCorvane, stateCount> s_handlers;
};

// Splits at the first ":"; false (outputs untouched) when there is none.
bool splitDJLoginPassword(const uniString::utf8& line, uniString::utf8& login, uniString::utf8& password);
