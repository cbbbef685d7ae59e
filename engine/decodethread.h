#pragma once
// The decode thread: cycle after cycle it gives the playlist, a DJ, capture
// and a relay a step each; the step whose source is current (engine/sources.h)
// decodes it through that source's gain stage into the link and waits for the
// encoders after every piece. A live source's decoder is handed that source's
// ring and gain stage when it is made. An interrupted playlist song stays open
// and resumes when the playlist is current again.
//
// The service owns it: makeDecodeThread(parts), start() after the endpoints,
// setkill(true) then join() at shut-down. It uses only what it is handed
// (decodeParts), which must outlive it. Every wait in it ends at once on
// setkill.

#include "core/fileutil.h"
#include "core/thread.h"
#include "core/unistring.h"
#include "audio/decoders/decoder.h"
#include "audio/decoders/factory.h"
#include "engine/componentapi.h"
#include "engine/livecatchup.h"
#include "engine/sources.h"
#include "playlists/songinfo.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

class decoderEncoderLink;
class dspMgr;
class playlistMgr;

// Non-zero asks the decode thread to end the playlist song now; it clears the
// flag when it does. Defined here; set by the next-song action and reset by
// the service at each start.
extern std::atomic<int> nextTrackFlag;

// What the decode thread works with, from the run that makes it.
struct decodeParts {
    decoderEncoderLink& link;
    dspMgr& gains;
    playlistMgr& playlists;
    inputBuffer_t& djRing;
    inputBuffer_t& captureRing;
    inputBuffer_t& relayRing;
    // Asked for the current source, where titles go, the active DJ and relay
    // and the ReplayGain head start.
    const sourceRegistrations& sources;
    // Told when the thread gives up and stops the service.
    serviceFailure& failure;
};

class decode {
public:
    // Makes every decoder of the thread; null: the decoder factory. For tests.
    using decoderMaker_t = std::unique_ptr<abstractDecoder> (*)(const uniString::utf8& type);

    // A cycle in which no step made progress is followed by this pause.
    static constexpr std::chrono::milliseconds idlePause{100};
    // Input that a stream decoder left untouched is retried after this pause.
    static constexpr std::chrono::milliseconds stalledInputPause{10};
    // Back-off once every playlist entry tried in one open has failed.
    static constexpr std::chrono::milliseconds allFailedPause{1000};
    // The 100th failed open in a row stops the service.
    static constexpr int maxConsecutiveFileErrors = 100;
    // A live source on the air that delivers no audio for this long (a stalled
    // uplink, a paused client, a DJ that never names its stream type) is
    // bridged with silence until it delivers again or its own time-out ends it.
    static constexpr std::chrono::milliseconds liveStallAfter{1000};

    explicit decode(const decodeParts& parts, decoderMaker_t maker = nullptr,
                    std::chrono::milliseconds stallAfter = liveStallAfter)
        : m_parts(parts), m_maker(maker), m_stallAfter(stallAfter)
    {
    }
    virtual ~decode();
    decode(const decode&) = delete;
    decode& operator=(const decode&) = delete;

    // The thread body; returns 0.
    int operator()();

    // One step each; each catches its own errors.
    void diskStep();
    void djStep();
    void liveStep();
    void relayStep();

    // Opens the next playlist song and installs its decoder. Throws when it
    // cannot go on ("Too many consecutive file errors, bailing out.",
    // "Playlist has run dry", or what the playlist manager throws). Returns
    // without a song only when the stop flag was set while it backed off.
    void openNextFile();

    // Output function of every disk decoder: the disk gain stage, then the link.
    void diskOutput(int sampleRate, int channels, const char* pcm, unsigned long bytes);

    // The disk decoder owns the song's file: closing it closes the file.
    void closeDiskDecoder();
    void closeDJDecoder();
    void closeLiveDecoder();
    void closeRelayDecoder();
    // Every decoder: disk, DJ, live, relay.
    void closeAll();

private:
    // One error record per spell: a record whose key equals the last one's is dropped.
    class spellLog {
    public:
        // key empty: the text is the key.
        void error(const uniString::utf8& text, const uniString::utf8& key = uniString::utf8());
        void reset() { m_last.clear(); }

    private:
        uniString::utf8 m_last;
    };

    struct openAttempt; // the bookkeeping of one openNextFile call

    // The live source on the air: until when the audio or silence handed on
    // for it plays, and in which format it came.
    struct airWatch {
        std::string key; // the source; empty while no live source is on the air
        std::string name;
        std::chrono::steady_clock::time_point fedUntil;
        int sampleRate = 44100;
        int channels = 2;
        bool stalled = false;
        liveCatchUp catchUp; // what a stall owes the air
        unsigned long pieces = 0; // handed on or skipped
    };

    std::unique_ptr<abstractDecoder> makeDecoder(const uniString::utf8& type) const;
    // The ring and the gain stage of a live source; its decoder gets them.
    liveSource liveInput(sourceKind kind) const;
    void setDiskGain(const metadata& tags);
    void waitForHeadStart();
    // false (after blocking until one runs or the stop flag is set) while no
    // endpoint encoder runs.
    bool waitForListeningEncoder();
    void closeSong();
    void failOpen(const uniString::utf8& text);
    void decodeSong(bool resuming, unsigned long& pieces);
    void songEnded();
    void songFailed(const uniString::utf8& text, unsigned long pieces);
    nextSongSet nextSet(openAttempt& attempt);
    bool tryOpen(nextSongSet& set, openAttempt& attempt);
    bool openSong(nextSongSet& set, const uniString::utf8& name, bool quiet);
    // entry: the song's path and tags, shared with the endpoints once its title goes out.
    void installSong(nextSongSet& set, std::shared_ptr<metadataSink::metaEntry> entry,
                     std::unique_ptr<abstractDecoder> decoder, double seconds);
    void djSpell(const uniString::utf8& login, const std::string& type);
    void relaySpell(const std::string& type, const std::string& source);
    void liveSpell();
    void streamPiece(void (abstractDecoder::*step)(), abstractDecoder& decoder, inputBuffer_t& ring);
    // The source lost the air: when its input ended on its own (a DJ who hung
    // up), what it sent is decoded and handed on first, until givesWay says
    // the next source waits for the air; then dropHeld.
    void endSpell(abstractDecoder& decoder, void (abstractDecoder::*step)(), bool (abstractDecoder::*finalize)(),
                  inputBuffer_t& ring, std::function<bool()> givesWay = {});
    bool endGivesWay() const { return m_endGivesWay && m_endGivesWay(); }
    void dropHeld();
    // A live source comes on the air (or stays on it under the same key).
    void watchAir(const std::string& key, const std::string& name);
    void leaveAir() { m_air.key.clear(); }
    // The source's gain stage, noting what the source delivers, skipping the
    // backlog a stall left as long as the stall lasted, and dropping what comes
    // once onAir has lost the air (unless its input ended on its own).
    liveSource watched(liveSource input, const source_t& onAir);
    // One piece of what the source delivers; false once it is to be dropped.
    bool handOnPiece(const pcmOutput_t& stage, const inputBuffer_t& ring, const source_t& onAir, int sampleRate,
                     int channels, const char* pcm, unsigned long bytes);
    void noteCaughtUp();
    // Silence for the time the source on the air has delivered nothing, once that passes m_stallAfter.
    void bridgeStall();
    // After a failed step of a source that stays current (kind: a source_t kind).
    void bridgeFailure(int kind, const std::string& key, const std::string& name);

    decodeParts m_parts;
    double previousSongSeconds = 0.0;
    decoderFactory m_factory;
    std::unique_ptr<abstractDecoder> diskDecoder;
    std::unique_ptr<abstractDecoder> djDecoder;
    std::unique_ptr<abstractDecoder> liveDecoder;
    std::unique_ptr<abstractDecoder> relayDecoder;
    uniString::utf8 currentFileName;

    decoderMaker_t m_maker;
    std::chrono::milliseconds m_stallAfter;
    airWatch m_air;
    std::function<bool()> m_endGivesWay; // set while endSpell drains
    bool m_progress = false; // a step decoded something in this cycle
    bool m_noEncoderLogged = false;
    spellLog m_djLog;
    spellLog m_relayLog;
    spellLog m_liveLog;
    spellLog m_diskLog;
    uniString::utf8 m_lastFailedSong; // failed before its first piece
    std::string m_djSpellKey;    // DJ login and type of the spell m_djLog covers
    std::string m_relaySpellKey; // relay type and source of the spell m_relayLog covers
};

// The service's decode thread object, named "decode", not started.
std::unique_ptr<Tthread<decode>> makeDecodeThread(const decodeParts& parts);
