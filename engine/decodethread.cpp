#include "engine/decodethread.h"

#include "config/config.h"
#include "core/log.h"
#include "core/logtext.h"
#include "core/runflag.h"
#include "core/sync.h"
#include "audio/gain.h"
#include "audio/link.h"
#include "playlists/playlistmgr.h"
#include "playlists/songtitle.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>

std::atomic<int> nextTrackFlag{0};

namespace {

// The file's own track gain, when its tags carry one.
bool trackReplayGain(const metadata& tags, double& gain) { return tags.getReplayGain(gain); }

// Transition calls must not end a step's clean-up early.
template <typename F> void noThrow(F f)
{
    try {
        f();
    } catch (const std::exception& e) {
        logError(uniString::utf8("[DECODE] ") + e.what());
    } catch (...) {
        logError("[DECODE] Unknown exception");
    }
}

} // namespace

// ---- service failure record

std::unique_ptr<Tthread<decode>> makeDecodeThread(const decodeParts& parts)
{
    auto thread = std::make_unique<Tthread<decode>>(parts);
    thread->setName("decode");
    return thread;
}

// ---- thread body

void decode::spellLog::error(const uniString::utf8& text, const uniString::utf8& key)
{
    const uniString::utf8& k = key.empty() ? text : key;
    if (k == m_last) return;
    m_last = k;
    logError(text);
}

decode::~decode() { closeAll(); }

int decode::operator()()
{
    waitForHeadStart();
    logInfo("[DECODE] Begin decoding");
    while (!iskilled()) {
        // With no endpoint encoding, nothing paces the decoding: a playlist would be
        // run through at full speed, song after song, for nobody.
        if (!waitForListeningEncoder()) continue;
        m_progress = false;
        diskStep();
        djStep();
        liveStep();
        relayStep();
        // Nothing to decode (a live source not ready, a stream nobody decodes): don't spin.
        if (!m_progress) killableWait(idlePause);
    }
    closeDiskDecoder();
    closeDJDecoder();
    closeLiveDecoder();
    closeRelayDecoder();
    logInfo("[DECODE] Exiting decoder thread");
    closeAll();
    return 0;
}

bool decode::waitForListeningEncoder()
{
    decoderEncoderLink& link = m_parts.link;
    const bool listening = link.encoderCount() > link.deadEncoderCount();
    if (listening) {
        m_noEncoderLogged = false;
        return true;
    }
    if (!m_noEncoderLogged) logWarning("[DECODE] No endpoint encoder is running; waiting for one");
    m_noEncoderLogged = true;
    // The link wakes this when an encoder registers, and setkill does.
    link.waitForListeningEncoder();
    return false;
}

void decode::waitForHeadStart()
{
    logInfo("[DECODE] Giving replay gain calculator a head start");
    try {
        while (!iskilled() && !waitForReplayGainHeadStart(m_parts.sources, 250)) {
        }
    } catch (const std::exception& e) {
        logError(uniString::utf8("[DECODE] ") + e.what());
    } catch (...) {
        logError("[DECODE] Unknown exception");
    }
}

std::unique_ptr<abstractDecoder> decode::makeDecoder(const uniString::utf8& type) const
{
    return m_maker ? m_maker(type) : m_factory.make(type);
}

void decode::diskOutput(int sampleRate, int channels, const char* pcm, unsigned long bytes)
{
    linkOutput(m_parts.gains, m_parts.link, &dspMgr::applyDisk)(sampleRate, channels, pcm, bytes);
}

liveSource decode::liveInput(sourceKind kind) const
{
    switch (kind) {
    case sourceKind::dj: return {&m_parts.djRing, linkOutput(m_parts.gains, m_parts.link, &dspMgr::applyDJ)};
    case sourceKind::relay: return {&m_parts.relayRing, linkOutput(m_parts.gains, m_parts.link, &dspMgr::applyRelay)};
    case sourceKind::capture:
        return {&m_parts.captureRing, linkOutput(m_parts.gains, m_parts.link, &dspMgr::applyCapture)};
    }
    return {};
}

void decode::setDiskGain(const metadata& tags)
{
    double gain = 0.0;
    const bool found = trackReplayGain(tags, gain);
    m_parts.gains.diskFileReplayGain(found, gain);
}

// ---- closers

void decode::closeDiskDecoder() { diskDecoder.reset(); }
void decode::closeDJDecoder() { djDecoder.reset(); }
void decode::closeLiveDecoder() { liveDecoder.reset(); }
void decode::closeRelayDecoder() { relayDecoder.reset(); }

void decode::closeAll()
{
    closeDiskDecoder();
    closeDJDecoder();
    closeLiveDecoder();
    closeRelayDecoder();
}

void decode::closeSong() { closeDiskDecoder(); }

// ---- disk step

void decode::diskStep()
{
    if (currentSource(m_parts.sources).which() != source_t::DISK) return;
    const bool resuming = diskDecoder != nullptr;
    if (!diskDecoder) {
        try {
            openNextFile();
        } catch (const std::exception& e) {
            failOpen(uniString::utf8("[DECODE] ") + e.what());
        } catch (...) {
            failOpen(uniString::utf8("[DECODE] ") + "diskDecode" + " Unknown exception");
        }
    }
    if (!diskDecoder) return;
    m_progress = true;
    unsigned long pieces = 0;
    try {
        decodeSong(resuming, pieces);
    } catch (const std::exception& e) {
        songFailed(uniString::utf8("[DECODE] ") + e.what(), pieces);
    } catch (...) {
        songFailed("[DECODE] Unknown exception caught!", pieces);
    }
}

// Only here does the decode thread stop the service; a stop that someone else
// asked for is not a failure of the run.
void decode::failOpen(const uniString::utf8& text)
{
    logError(text);
    if (!iskilled()) m_parts.failure.record(text);
    setkill(true);
    closeSong();
}

void decode::decodeSong(bool resuming, unsigned long& pieces)
{
    source_t source = currentSource(m_parts.sources);
    for (bool first = true;; first = false) {
        if (source.which() == source_t::KILL) return closeSong();
        // Another source took over: the song stays open and resumes later.
        if (source.which() != source_t::DISK) return;
        if (first) {
            leaveAir();
            m_parts.link.setRealTimeSource(false);
            setTimedContent(m_parts.sources, false);
            if (resuming) {
                m_parts.link.startCrossfade();
                restoreLastMetadata(m_parts.sources, source_t::S_DISK(), true, false);
            }
        }
        if (nextTrackFlag.exchange(0) != 0) return songEnded();
        const bool more = diskDecoder->diskDecode();
        ++pieces;
        m_parts.link.waitForEncoders();
        if (!more) return songEnded();
        source = currentSource(m_parts.sources);
    }
}

void decode::songEnded()
{
    closeSong();
    m_diskLog.reset();
    m_lastFailedSong.clear();
}

// A song that fails before its first piece again and again (a single broken
// entry) is logged once and retried after a pause, not in a tight loop.
void decode::songFailed(const uniString::utf8& text, unsigned long pieces)
{
    const uniString::utf8 song = currentFileName;
    closeSong();
    m_diskLog.error(text, song + "\n" + text);
    if (pieces > 0) {
        m_lastFailedSong.clear();
        return;
    }
    if (song == m_lastFailedSong) killableWait(allFailedPause);
    m_lastFailedSong = song;
}

// ---- opening the next song

struct decode::openAttempt {
    int failures = 0;
    bool emptyLogged = false;
    std::set<uniString::utf8> failed; // names that failed in this call
};

void decode::openNextFile()
{
    openAttempt attempt;
    for (;;) {
        nextSongSet set = nextSet(attempt);
        if (tryOpen(set, attempt)) return;
        if (iskilled()) return;
        if (attempt.failures >= maxConsecutiveFileErrors)
            throw std::runtime_error("Too many consecutive file errors, bailing out.");
    }
}

nextSongSet decode::nextSet(openAttempt& attempt)
{
    nextSongSet set = m_parts.playlists.getNextSongSet();
    while (set.nextSong().empty()) {
        killable_sleep(2);
        if (!attempt.emptyLogged) logWarning("[DECODE] Playlist is empty");
        attempt.emptyLogged = true;
        if (iskilled()) throw std::runtime_error("Playlist has run dry");
        set = m_parts.playlists.getNextSongSet();
    }
    return set;
}

// false: the song was skipped (counted) or the stop flag was set.
bool decode::tryOpen(nextSongSet& set, openAttempt& attempt)
{
    const uniString::utf8 name = set.nextSong().filename();
    // The playlist came round with every entry failing: back off, and log
    // nothing again for an entry that failed already.
    const bool again = attempt.failed.count(name) != 0;
    if (again && killableWait(allFailedPause)) return false;
    attempt.emptyLogged = false;
    if (!again) logInfo("[DECODE] Next file is " + OVN_logger::logSafeText(name));
    if (openSong(set, name, again)) return true;
    attempt.failed.insert(name);
    ++attempt.failures;
    return false;
}

bool decode::openSong(nextSongSet& set, const uniString::utf8& name, bool quiet)
{
    auto error = [quiet](const uniString::utf8& text) {
        if (!quiet) logError(text);
    };
    // A FIFO or device among the entries would block the open, or the reads, for good.
    fileUtil::filePtr file = fileUtil::openRegularFile(name);
    if (!file) {
        const int cause = errno;
        error("[DECODE] Error opening " + OVN_logger::logSafeText(name) + " (" + fileUtil::openErrorText(cause) +
              "), skipped");
        return false;
    }
    std::unique_ptr<abstractDecoder> decoder = makeDecoder(fileUtil::getSuffix(name));
    if (!decoder) {
        error("[DECODE] Error. No decoder for " + OVN_logger::logSafeText(name) + ", skipped");
        return false;
    }
    // The tags are read straight into the title entry that every endpoint shares.
    auto entry = std::make_shared<metadataSink::metaEntry>();
    entry->title = name;
    metadata& tags = entry->songMetadata;
    double seconds = 0.0;
    try {
        seconds = decoder->diskOpen(std::move(file), name, tags, [this](int r, int c, const char* p, unsigned long n) {
                              diskOutput(r, c, p, n);
                          }).second;
        setDiskGain(tags);
    } catch (const std::exception& e) {
        error(uniString::utf8("[DECODE] ") + e.what());
        return false;
    }
    installSong(set, std::move(entry), std::move(decoder), seconds);
    return true;
}

void decode::installSong(nextSongSet& set, std::shared_ptr<metadataSink::metaEntry> entry,
                         std::unique_ptr<abstractDecoder> decoder, double seconds)
{
    // Comparisons with a number that is not one are false: such a song never fades.
    const double threshold = gConfig.crossfadeThreshold();
    const bool fade = m_parts.link.crossfaderActive() && previousSongSeconds >= threshold && seconds >= threshold;
    previousSongSeconds = seconds;

    closeSong();
    currentFileName = entry->title;
    diskDecoder = std::move(decoder);

    entry->extensionXML = nextSongSetXML(set);
    // The fade first: the title's time counts what the cross-fader then still
    // holds ahead of the new audio.
    if (fade) m_parts.link.startCrossfade();
    distributeMetadata(m_parts.sources, std::shared_ptr<const metadataSink::metaEntry>(std::move(entry)),
                       source_t::S_DISK(), fade);
}

// ---- live steps

void decode::djStep()
{
    djMapInfo dj;
    std::string type;
    bool failed = false;
    try {
        djDisallowTransition(m_parts.sources);
        std::string peer;
        int port = 0;
        const bool active = activeDJInfo(m_parts.sources, dj, type, peer, port);
        if (active && !iskilled() && !type.empty()) {
            djSpell(dj.login, type);
        } else if (active && !iskilled() && currentSource(m_parts.sources).which() == source_t::DJ) {
            // On the air before it has named its stream type: nothing to decode yet.
            watchAir("dj\n" + dj.login.hideAsString(), "DJ");
            bridgeStall();
        } else {
            m_djSpellKey.clear();
            m_djLog.reset();
        }
    } catch (const std::exception& e) {
        failed = true;
        m_djLog.error(uniString::utf8("[DECODE] ") + e.what());
    } catch (...) {
        failed = true;
        m_djLog.error("[DECODE] Unknown exception");
    }
    closeDJDecoder();
    // A stream that cannot be decoded keeps the air as well.
    if (failed) noThrow([&] { bridgeFailure(source_t::DJ, "dj\n" + dj.login.hideAsString(), "DJ"); });
    noThrow([this] { djAllowTransition(m_parts.sources); });
}

// A spell is one DJ with one stream type: its errors are logged once.
void decode::djSpell(const uniString::utf8& login, const std::string& type)
{
    const std::string key = login.hideAsString() + "\n" + type;
    if (key != m_djSpellKey) {
        m_djSpellKey = key;
        m_djLog.reset();
        if (gConfig.djDebug())
            logDebug("[DECODE] Decoding DJ stream. Type is [" + OVN_logger::logSafeText(type, 64) + "]");
    }
    djDecoder = makeDecoder(uniString::utf8(type));
    // The type is what the DJ's header said.
    if (!djDecoder) throw std::runtime_error("No DJ decoder for type " + OVN_logger::logSafeText(type, 64).hideAsString());
    const liveSource input = liveInput(sourceKind::dj);
    djDecoder->setLiveSource(sourceKind::dj, watched(input, source_t::S_DJ(login)));
    bool first = true;
    // This DJ's spell: a DJ taking over from it begins a spell of its own.
    while (currentSource(m_parts.sources) == source_t::S_DJ(login)) {
        if (first) {
            first = false;
            watchAir("dj\n" + login.hideAsString(), "DJ");
            m_parts.link.setRealTimeSource(true);
            m_parts.link.startCrossfade();
            restoreLastMetadata(m_parts.sources, source_t::S_DJ(login), true, false);
            setTimedContent(m_parts.sources, true);
        }
        m_progress = true;
        streamPiece(&abstractDecoder::djDecode, *djDecoder, *input.ring);
        bridgeStall();
    }
    // A DJ who logs in is not held behind the end of a set sent at once: its
    // login waits for this step, and the ring holds up to a minute.
    endSpell(*djDecoder, &abstractDecoder::djDecode, &abstractDecoder::djFinalize, *input.ring, [this] {
        djMapInfo next;
        std::string nextType, peer;
        int port = 0;
        return activeDJInfo(m_parts.sources, next, nextType, peer, port);
    });
    if (!first) m_djSpellKey.clear(); // the spell ran: the next one logs afresh
}

void decode::relayStep()
{
    std::string type;
    std::string source;
    bool failed = false;
    try {
        relayDisallowTransition(m_parts.sources);
        int bitRate = 0;
        const bool active = activeRelayInfo(m_parts.sources, type, bitRate, source);
        if (active && !iskilled() && !type.empty()) {
            relaySpell(type, source);
        } else if (active && !iskilled() && currentSource(m_parts.sources).which() == source_t::RELAY) {
            watchAir("relay\n" + source, "relay");
            bridgeStall();
        } else {
            m_relaySpellKey.clear();
            m_relayLog.reset();
        }
    } catch (const std::exception& e) {
        failed = true;
        m_relayLog.error(uniString::utf8("[DECODE] ") + e.what());
    } catch (...) {
        failed = true;
        m_relayLog.error("[DECODE] Unknown exception");
    }
    closeRelayDecoder();
    if (failed) noThrow([&] { bridgeFailure(source_t::RELAY, "relay\n" + source, "relay"); });
    noThrow([this] { relayAllowTransition(m_parts.sources); });
}

void decode::relaySpell(const std::string& type, const std::string& source)
{
    const std::string key = type + "\n" + source;
    if (key != m_relaySpellKey) {
        m_relaySpellKey = key;
        m_relayLog.reset();
        if (gConfig.sourceRelayDebug()) logDebug("[DECODE] Decoding relay stream. Type is [" + type + "]");
    }
    relayDecoder = makeDecoder(uniString::utf8(type));
    if (!relayDecoder) throw std::runtime_error("No relay decoder for type " + type);
    const liveSource input = liveInput(sourceKind::relay);
    relayDecoder->setLiveSource(sourceKind::relay, watched(input, source_t::S_RELAY()));
    bool first = true;
    while (currentSource(m_parts.sources).which() == source_t::RELAY) {
        if (first) {
            first = false;
            watchAir("relay\n" + source, "relay");
            m_parts.link.setRealTimeSource(true);
            m_parts.link.startCrossfade();
            restoreLastMetadata(m_parts.sources, source_t::S_RELAY(), true, false);
            setTimedContent(m_parts.sources, true);
        }
        m_progress = true;
        streamPiece(&abstractDecoder::relayDecode, *relayDecoder, *input.ring);
        bridgeStall();
    }
    endSpell(*relayDecoder, &abstractDecoder::relayDecode, &abstractDecoder::relayFinalize, *input.ring);
    if (!first) m_relaySpellKey.clear();
}

void decode::liveStep()
{
    if (currentSource(m_parts.sources).which() != source_t::LIVE) {
        m_liveLog.reset();
        return;
    }
    try {
        liveSpell();
    } catch (const std::exception& e) {
        m_liveLog.error(uniString::utf8("[DECODE] ") + e.what());
    } catch (...) {
        m_liveLog.error("[DECODE] Unknown exception");
    }
    closeLiveDecoder();
}

void decode::liveSpell()
{
    liveDecoder = makeDecoder("wav");
    if (!liveDecoder) throw std::runtime_error("No capture decoder for type wav");
    const liveSource input = liveInput(sourceKind::capture);
    liveDecoder->setLiveSource(sourceKind::capture, watched(input, source_t::S_LIVE()));
    metadataSink::metaEntry entry;
    entry.title = "Live";
    bool first = true;
    while (currentSource(m_parts.sources).which() == source_t::LIVE) {
        if (first) {
            first = false;
            watchAir("capture", "capture");
            m_parts.link.setRealTimeSource(true);
            m_parts.link.startCrossfade();
            distributeMetadata(m_parts.sources, entry, source_t::S_LIVE(), true);
            setTimedContent(m_parts.sources, true);
        }
        m_progress = true;
        streamPiece(&abstractDecoder::captureDecode, *liveDecoder, *input.ring);
        bridgeStall();
    }
    endSpell(*liveDecoder, &abstractDecoder::captureDecode, &abstractDecoder::captureFinalize, *input.ring);
    if (!first) m_liveLog.reset();
}

// A decoder that leaves its input untouched (a part frame, say) returns at
// once; such a pass is stretched to a short pause instead of spinning.
void decode::streamPiece(void (abstractDecoder::*step)(), abstractDecoder& decoder, inputBuffer_t& ring)
{
    const auto start = std::chrono::steady_clock::now();
    const unsigned int before = ring.readAvail();
    const unsigned long pieces = m_air.pieces;
    (decoder.*step)();
    m_air.catchUp.stepEnded(m_air.pieces != pieces);
    m_parts.link.waitForEncoders();
    if (ring.readAvail() != before) return;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (spent < stalledInputPause) killableWait(stalledInputPause - spent);
}

void decode::endSpell(abstractDecoder& decoder, void (abstractDecoder::*step)(), bool (abstractDecoder::*finalize)(),
                      inputBuffer_t& ring, std::function<bool()> givesWay)
{
    if (ring.inputEnded() && !m_air.key.empty()) {
        m_endGivesWay = std::move(givesWay);
        // Nothing more comes, so this ends: each pass takes input or hands on
        // audio. A write by the next source clears the mark: its audio is not
        // this decoder's to take.
        while (!iskilled() && ring.inputEnded() && ring.readAvail() > 0 && !endGivesWay()) {
            const unsigned int readBefore = ring.readCount();
            const unsigned long pieces = m_air.pieces;
            (decoder.*step)();
            if (ring.readCount() == readBefore && m_air.pieces == pieces) break;
        }
        while (!iskilled() && !endGivesWay() && (decoder.*finalize)()) {
        }
        m_endGivesWay = {};
    }
    dropHeld();
}

// A source that lost the air takes nothing further on it: what its decoder
// still holds (up to a second of a stream sent ahead) would only delay the
// source that follows. The decoder goes with the step.
void decode::dropHeld()
{
    leaveAir();
    m_parts.link.waitForEncoders();
}

// ---- a live source that delivers nothing

void decode::watchAir(const std::string& key, const std::string& name)
{
    if (key == m_air.key) return;
    const auto now = std::chrono::steady_clock::now();
    m_air = airWatch{};
    m_air.key = key;
    m_air.name = name;
    m_air.fedUntil = now;
}

liveSource decode::watched(liveSource input, const source_t& onAir)
{
    if (!input.stage || !input.ring) return input;
    const inputBuffer_t* ring = input.ring;
    input.stage = [this, onAir, ring, stage = std::move(input.stage)](int sampleRate, int channels, const char* pcm,
                                                                       unsigned long bytes) {
        // A stream decoder's block can hold most of a second. Handed on in tenths,
        // each once the encoders have taken the one before and only while the
        // source still has the air, so that a source that left is not played on.
        const unsigned long frame = 2ul * static_cast<unsigned long>(std::max(channels, 1));
        const unsigned long tenth = frame * std::max(1ul, static_cast<unsigned long>(sampleRate) / 10);
        for (unsigned long at = 0; at < bytes;) {
            const unsigned long n = std::min(tenth, bytes - at);
            if (!handOnPiece(stage, *ring, onAir, sampleRate, channels, pcm + at, n)) return;
            at += n;
        }
    };
    return input;
}

bool decode::handOnPiece(const pcmOutput_t& stage, const inputBuffer_t& ring, const source_t& onAir, int sampleRate,
                         int channels, const char* pcm, unsigned long bytes)
{
    const unsigned long frame = 2ul * static_cast<unsigned long>(std::max(channels, 1));
    const double seconds = static_cast<double>(bytes) / static_cast<double>(frame * std::max(sampleRate, 1));
    ++m_air.pieces;
    if (m_air.stalled) {
        m_air.stalled = false;
        m_air.catchUp.delivering(std::chrono::steady_clock::now());
        logInfo("[DECODE] The " + m_air.name + " source delivers audio again");
    }
    // Skipped without a wait: the backlog goes by as fast as it decodes.
    if (m_air.catchUp.skipPiece(seconds, ring.readAvail() > 0, std::chrono::steady_clock::now())) return true;
    noteCaughtUp();
    m_parts.link.waitForEncoders();
    // A source whose input ended on its own is heard to the end of what it sent.
    if (!(currentSource(m_parts.sources) == onAir) && (!ring.inputEnded() || endGivesWay())) return false;
    const auto now = std::chrono::steady_clock::now();
    m_air.fedUntil = std::max(m_air.fedUntil, now) + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(seconds));
    m_air.sampleRate = sampleRate;
    m_air.channels = channels;
    stage(sampleRate, channels, pcm, bytes);
    return true;
}

// Once per stall, when its catch-up ends.
void decode::noteCaughtUp()
{
    const double skipped = m_air.catchUp.takeSkipped();
    if (skipped <= 0) return;
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f", skipped);
    logInfo("[DECODE] The " + m_air.name + " source caught up after its stall: " + text +
            " s of its audio skipped, as much as the stall had lasted");
}

void decode::bridgeFailure(int kind, const std::string& key, const std::string& name)
{
    if (iskilled() || currentSource(m_parts.sources).which() != kind) return;
    watchAir(key, name);
    bridgeStall();
}

void decode::bridgeStall()
{
    if (m_air.key.empty() || iskilled()) return;
    const auto now = std::chrono::steady_clock::now();
    // Still playing what the source delivered, or not silent for long yet.
    if (now - m_air.fedUntil < (m_air.stalled ? std::chrono::milliseconds(0) : m_stallAfter)) return;
    if (!m_air.stalled) {
        m_air.stalled = true;
        logWarning("[DECODE] The " + m_air.name +
                   " source on the air delivers no audio; the endpoints get silence until it does");
    }
    const double seconds = std::chrono::duration<double>(now - m_air.fedUntil).count();
    m_air.fedUntil = now;
    m_air.catchUp.bridged();
    m_parts.link.setSilence(m_air.sampleRate, m_air.channels, seconds);
}
