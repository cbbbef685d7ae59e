#pragma once
// The Flash socket policy server: a client sends "<policy-file-request/>"
// and a NUL byte, gets the configured policy file's bytes as they are stored
// and the connection closes. Each connection is a state machine on the
// time-sliced server's thread; a failure ends the connection after one error
// record, with nothing sent.

#include "core/unistring.h"
#include "inputs/microserver.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>

struct flashPolicySettings {
    uniString::utf8 policyFile = "crossdomain.xml"; // read afresh for every request, and only it
    bool debug = false;                             // a record per state
    std::chrono::milliseconds idleLimit{10000};     // without a byte of the request, or of progress sending
};

class flashPolicyProtocol : public microProtocol {
public:
    enum state_t { EMPTY = 0, NEEDREQ = 1, KILL = 2, SENDREPLY = 3, CHECKREQ = 4 };

    flashPolicyProtocol(const std::string& peerAddr, int peerPort, const flashPolicySettings& settings);
    ~flashPolicyProtocol() override;
    flashPolicyProtocol(const flashPolicyProtocol&) = delete;
    flashPolicyProtocol& operator=(const flashPolicyProtocol&) = delete;

    timeSliceResult timeSlice(int fd) override;

private:
    using clock = std::chrono::steady_clock;
    using handler_t = timeSliceResult (flashPolicyProtocol::*)(int fd);

    timeSliceResult state_Empty(int fd);
    timeSliceResult state_NeedRequest(int fd);
    timeSliceResult state_CheckRequest(int fd);
    timeSliceResult state_SendReply(int fd);
    timeSliceResult state_Kill(int fd);
    void debugState(const char* name) const;
    // A read or write wait that ends when the idle limit would pass.
    timeSliceResult waitFor(bool write) const;
    bool readPolicyFile();

    const flashPolicySettings m_settings;
    clock::time_point m_lastReceiveTime;
    bool m_haveReply = false;
    std::string m_reply;
    size_t m_replySent = 0;
    state_t m_state = EMPTY;
    state_t m_nextState = EMPTY;
    std::string m_request;     // printable bytes of the request so far
    size_t m_requestBytes = 0; // every byte of it, NUL and control bytes included
    std::map<state_t, handler_t> m_stateTable;
};

class flashPolicyServer : public microServer {
public:
    // Throws what microServer throws when the port cannot be opened.
    flashPolicyServer(int port, const flashPolicySettings& settings, const microServerLimits& limits = {});

protected:
    std::unique_ptr<microProtocol> createProtocolObject(const std::string& peerAddr, int peerPort) override;

private:
    const flashPolicySettings m_settings;
};
