#pragma once
// The base of both DJ protocols: a time-sliced connection that asks the DJ
// manager for run and continue permission, gives the slot back when it ends,
// feeds the DJ input ring, hands the DJ's titles to the source-and-endpoint
// manager and names and opens the recording of a DJ set. Used only by its
// listener's thread.

#include "audio/decoders/decoder.h"
#include "core/fileutil.h"
#include "core/unistring.h"
#include "engine/sources.h"
#include "inputs/djmanager.h"
#include "inputs/microserver.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>

class config;

class djProtocol : public microProtocol {
public:
    // ring: the DJ input ring this connection feeds. Null titles: the DJ's
    // titles go nowhere. All outlive the connection.
    djProtocol(inputBuffer_t& ring, djAuthority& manager, currentSourceProvider* titles)
        : m_ring(ring), m_manager(manager), m_titles(titles)
    {
    }
    ~djProtocol() override = default;

    // Stores login and password, then asks the manager; RUN_GRANTED makes
    // this connection the holder of the slot under that login and begins its
    // set: the DJ input ring is emptied and the DJ's last title forgotten, so
    // nothing of an earlier set (or of a DJ before it) plays under this one.
    int requestRunPermission(const uniString::utf8& login, const uniString::utf8& password,
                             const std::string& peerAddress, int peerPort, bool& archive);
    // Asks about the granted login only; STOP without asking while this
    // connection holds no grant. A STOP from the manager (a kick, a DJ of
    // higher priority) cuts the set short at done().
    int requestContinuePermission(const uniString::utf8& login, const uniString::utf8& password,
                                  const std::string& streamType);
    // Gives the slot back under the login it was granted to, once; also wakes
    // the decode thread waiting on the DJ ring. A set that ends on its own (the
    // DJ hung up) marks the ring's input ended first, so that what it holds is
    // still heard; one that was told to stop leaves at once. Safe to call any
    // number of times.
    void done();

    // djbroadcasts + safe login + djfilepattern (local time now) + suffix.
    static uniString::utf8 makeRecordFileName(const uniString::utf8& login, const uniString::utf8& suffix);

    bool stillLoggingIn() const override { return !m_permissionGranted; }
    bool permissionGranted() const { return m_permissionGranted; }
    const uniString::utf8& login() const { return m_login; }

protected:
    // The handler of each state of protocol P, at the state's value; null
    // where a value is no state.
    template <typename P, size_t N> using stateHandlers = std::array<timeSliceResult (P::*)(int fd), N>;

    // One slice of protocol P: the handler of its state. What the handler
    // throws is logged under the tag and sends the connection to killState at
    // once.
    template <typename P, typename S, size_t N>
    timeSliceResult runState(const stateHandlers<P, N>& handlers, S& state, S killState, const char* tag,
                             const std::string& peerAddress, int fd)
    {
        try {
            const auto at = static_cast<size_t>(state);
            if (at >= N || !handlers[at]) throw std::runtime_error("Unknown state " + std::to_string(state));
            return (static_cast<P*>(this)->*handlers[at])(fd);
        } catch (...) {
            logSliceFailure(tag, peerAddress);
        }
        state = killState;
        timeSliceResult r;
        r.transitionImmediatelyToNextState();
        return r;
    }

    // Writes into the DJ input ring what fits; returns how much it took.
    size_t feedDJInput(const char* data, size_t n);

    // Keeps the entry as the last title of the DJ under that login.
    void distributeTitle(const metadataSink::metaEntry& entry, const uniString::utf8& login);

private:
    void beginSet(const uniString::utf8& login);
    // Logs the exception being handled, its text made safe, under the tag, as
    // a record of the peer's (the logger limits those).
    static void logSliceFailure(const char* tag, const std::string& peerAddress);

    inputBuffer_t& m_ring;
    djAuthority& m_manager;
    currentSourceProvider* const m_titles;
    bool m_permissionGranted = false;
    bool m_toldToStop = false;
    uniString::utf8 m_login;
    uniString::utf8 m_password;
    uniString::utf8 m_grantedLogin; // what done() gives back
};

// ---- recording names and files ----

// The login with every byte outside [A-Za-z0-9_-.] as "_", a leading "." as
// "_", at most 64 bytes, "_" for an empty login: never a path of its own.
uniString::utf8 safeRecordingLogin(const uniString::utf8& login);
// mp3, aac and ogg stay; anything else becomes "bin".
uniString::utf8 safeRecordingSuffix(const uniString::utf8& suffix);
// The name of makeRecordFileName for a given directory, pattern and time.
uniString::utf8 recordFileName(const uniString::utf8& directory, const uniString::utf8& pattern,
                               const uniString::utf8& login, const uniString::utf8& suffix, time_t when);
// Opens a new file for writing, never one that exists (nor through a link):
// name, else name with "-1" … "-99" before its suffix. Empty when none opens.
fileUtil::filePtr openRecordFile(const uniString::utf8& name);

// A DJ listener: one protocol P(peerAddress, peerPort, ring, manager, titles,
// options) per accepted connection, at most one second per pass. Null titles:
// the DJs' titles go nowhere; all outlive the listener.
template <typename P> class djConnection : public microServer {
public:
    djConnection(int port, inputBuffer_t& ring, djAuthority& manager, currentSourceProvider* titles,
                 const config& options, const microServerLimits& limits = {})
        : microServer(port, 1, limits), m_ring(ring), m_manager(manager), m_titles(titles), m_options(options),
          m_wakeup(manager.addWakeup([this] { poke(); }))
    {
    }
    ~djConnection() override { m_manager.removeWakeup(m_wakeup); }

protected:
    std::unique_ptr<microProtocol> createProtocolObject(const std::string& peerAddr, int peerPort) override
    {
        return std::make_unique<P>(peerAddr, peerPort, m_ring, m_manager, m_titles, m_options);
    }

private:
    inputBuffer_t& m_ring;
    djAuthority& m_manager;
    currentSourceProvider* const m_titles;
    const config& m_options;
    const int m_wakeup;
};
