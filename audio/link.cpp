/*
 * Passes decoded PCM from the decode thread to the encoder threads, each of which reads from a
 * buffer of its own. A block enters through setDecodedData or setSilence, has the pending time
 * shift applied in feed and is cut up by handOn; _setDecodedData then waits for empty buffers and
 * fanOut fills them. Encoders sleep in waitForEncoderData and report progress through
 * encoderDataConsumed, which wakes the decode side. A record's amount decides who may touch its
 * buffer: above 0 the encoder reads it, at 0 the decode side may rewrite it.
 */
#include "audio/link.h"

#include "config/config.h"
#include "core/log.h"
#include "core/runflag.h"
#include "core/stringutil.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

std::atomic<double> timeShift{0.0};
decoderEncoderLink* gDecoderEncoderLink = nullptr;

namespace {

// An out-of-range shift limited to the bound; one that is not a number is 0.
double boundedShift(double seconds)
{
    // NaN has to be caught first: it fails the comparison below, and copysign would turn it into a
    // full 3600 s shift.
    if (std::isnan(seconds)) {
        logWarning("[LINK] Time shift is not a number; ignored");
        return 0.0;
    }
    if (std::fabs(seconds) <= maxTimeShiftSeconds) return seconds;
    // The sign survives the limit, so -5000 becomes -3600 and still means inserted silence.
    const double limited = std::copysign(maxTimeShiftSeconds, seconds);
    logWarning("[LINK] Time shift of " + stringUtil::tos(seconds) + " s is out of range; limited to " +
               stringUtil::tos(limited) + " s");
    return limited;
}

// channels x 2 x trunc(seconds x rate) bytes, lowered to a multiple of 4.
unsigned long shiftBytes(int sampleRate, int channels, double seconds)
{
    const double frames = std::trunc(seconds * sampleRate);
    // Written as a negation so that NaN returns 0 too, along with negative shifts and those
    // shorter than one frame.
    if (!(frames > 0)) return 0;
    unsigned long count = 2ul * static_cast<unsigned long>(channels) * static_cast<unsigned long>(frames);
    // Only mono with an odd frame count has this bit set: 22051 frames make 44102 bytes, lowered
    // to 44100. Stereo counts are multiples of 4 already.
    if (count & 2ul) count &= ~3ul;
    return count;
}

} // namespace

double setTimeShift(double seconds)
{
    // Checked before boundedShift, which would turn NaN into 0 and so cancel a shift that is still
    // pending.
    if (std::isnan(seconds)) {
        logWarning("[LINK] Time shift is not a number; refused");
        return timeShift.load();
    }
    const double stored = boundedShift(seconds);
    timeShift.store(stored);
    return stored;
}

// ---- records

struct decoderEncoderLink::linkData {
    // The resampler's 44100 Hz stereo input is only a starting value; fill sets the real format
    // before each piece. The cross-fade length is limited before the cast to int, which could
    // otherwise turn it negative. readPtr must stay declared after linkBuffer, because members are
    // initialised in declaration order and it is set from that buffer.
    linkData(unsigned xfadeSeconds, int sampleRate, int channels)
        : fader(static_cast<int>(std::min<unsigned>(xfadeSeconds, INT_MAX)), sampleRate, channels),
          resample(44100, 2, sampleRate, channels), linkBuffer(new char[linkBufferBytes]), readPtr(linkBuffer.get())
    {
    }

    crossfader fader;
    resampler resample;
    std::unique_ptr<char[]> linkBuffer;
    killableCondition pieceReady; // the encoder waits on it with m_lock
    // m_lock guards the fields below.
    const char* readPtr;
    unsigned long capacity = linkBufferBytes;
    unsigned long amount = 0;
    // Set by encoderEnded and never cleared; the record stays in links until unregisterEncoder
    // takes it out.
    bool dead = false;
};

// The empty parentheses zero-fill the array. The member zeros depends on this, as setSilence sends
// its contents as they are.
decoderEncoderLink::decoderEncoderLink()
    : resampleScratch(new char[resampleScratchBytes]), crossfadeScratch(new char[crossfadeScratchBytes]),
      pieceScratch(new char[maxPieceBytes]()), zeros(new char[maxPieceBytes]())
{
}

decoderEncoderLink::~decoderEncoderLink() = default;

// The record lives on the heap, so the reference survives other encoders coming and going, but not
// the removal of this one.
decoderEncoderLink::linkData& decoderEncoderLink::find(encoderBase* encoder, const char* op)
{
    const auto it = links.find(encoder);
    if (it == links.end()) throw std::logic_error(std::string(op) + " could not find encoder");
    return *it->second;
}

void decoderEncoderLink::registerEncoder(encoderBase* encoder, int sampleRate, int channels)
{
    if (!encoder) throw std::logic_error("registerEncoder Attempt to register null encoder");
    {
        // An early refusal that spares the large allocation. Another thread may register the same
        // encoder once this lock is released, so the check is repeated below with both locks held.
        stackLock l(m_lock);
        if (links.count(encoder)) throw std::logic_error("registerEncoder Encoder is already registered");
    }
    // Built without a lock held: the option getter locks, and 12 MiB are allocated.
    auto record = std::make_unique<linkData>(gConfig.crossfadeSeconds(), sampleRate, channels);
    {
        stackLock f(m_fanoutLock);
        stackLock l(m_lock);
        if (links.count(encoder)) throw std::logic_error("registerEncoder Encoder is already registered");
        // The source may have been switched before this encoder arrived. Under m_fanoutLock the
        // flag cannot change between this call and the insertion.
        record->fader.setRealTime(realTimeSource);
        links.emplace(encoder, std::move(record));
    }
    // Wakes a decode thread that sleeps in waitForListeningEncoder.
    m_encodersChanged.notifyAll();
}

void decoderEncoderLink::unregisterEncoder(encoderBase* encoder)
{
    if (!encoder) throw std::logic_error("unregisterEncoder Attempt to unregister null encoder");
    std::unique_ptr<linkData> gone; // destroyed after the locks: the resampler and cross-fader log totals
    {
        stackLock f(m_fanoutLock);
        stackLock l(m_lock);
        const auto it = links.find(encoder);
        if (it == links.end()) throw std::logic_error("unregisterEncoder Encoder is not registered");
        gone = std::move(it->second);
        links.erase(it);
    }
    m_encodersChanged.notifyAll(); // its piece no longer holds the decode side
}

const char* decoderEncoderLink::encoderDataPtr(encoderBase* encoder)
{
    stackLock l(m_lock);
    return find(encoder, "encoderDataPtr").readPtr;
}

unsigned long decoderEncoderLink::encoderDataAvailable(encoderBase* encoder)
{
    stackLock l(m_lock);
    return find(encoder, "encoderDataAvailable").amount;
}

void decoderEncoderLink::encoderDataConsumed(encoderBase* encoder, unsigned long n)
{
    bool taken = false;
    {
        stackLock l(m_lock);
        linkData& r = find(encoder, "encoderDataConsumed");
        // Checked before anything changes. amount is unsigned, so taking 10 from 4 would wrap to a
        // huge count.
        if (n > r.amount)
            throw std::logic_error("encoderDataConsumed attempt to consume more data than exists [" +
                                   stringUtil::tos(n) + " " + stringUtil::tos(r.amount) + "]");
        r.amount -= n;
        r.readPtr += n;
        // Partial reads wake nobody: of 1000 bytes, taking 600 leaves 400 without a notification,
        // and taking those 400 sends it.
        taken = n && r.amount == 0;
    }
    if (taken) m_encodersChanged.notifyAll();
}

unsigned long decoderEncoderLink::waitForEncoderData(encoderBase* encoder, const char*& data)
{
    stackLock l(m_lock);
    linkData& r = find(encoder, "waitForEncoderData");
    while (!r.amount && !iskilled()) r.pieceReady.wait(m_lock);
    // The stop flag wins over waiting data: bytes still in the buffer are not reported, and data
    // keeps the value the caller gave it.
    if (iskilled()) return 0;
    data = r.readPtr;
    return r.amount;
}

void decoderEncoderLink::encoderEnded(encoderBase* encoder) noexcept
{
    bool first = false;
    try {
        stackLock l(m_lock);
        const auto it = links.find(encoder);
        // first becomes true only in the call that flips the flag, so a repeated call neither
        // notifies nor logs.
        if (it != links.end() && !it->second->dead) first = it->second->dead = true;
    } catch (...) {
        return;
    }
    if (!first) return;
    try {
        // The decode side may be asleep on bytes this encoder will not read any more; with dead
        // set they stop counting and the wait can end.
        m_encodersChanged.notifyAll();
    } catch (...) {
        // Only a failing mutex lands here; the decode side then sees it at its next wake-up.
    }
    if (!iskilled())
        logWarning("[LINK] An encoder thread has ended; its endpoint gets no more audio and no longer paces decoding");
}

unsigned long decoderEncoderLink::encoderCount()
{
    stackLock l(m_lock);
    return links.size();
}

unsigned long decoderEncoderLink::deadEncoderCount()
{
    stackLock l(m_lock);
    return static_cast<unsigned long>(
        std::count_if(links.begin(), links.end(), [](const auto& e) { return e.second->dead; }));
}

// ---- back-pressure

bool decoderEncoderLink::allConsumedLocked() const
{
    // With no records, or only dead ones, the answer is true and nothing paces decoding;
    // waitForListeningEncoder is the call that blocks in that case.
    for (const auto& e : links)
        if (!e.second->dead && e.second->amount) return false;
    return true;
}

bool decoderEncoderLink::anyListeningLocked() const
{
    return std::any_of(links.begin(), links.end(), [](const auto& e) { return !e.second->dead; });
}

bool decoderEncoderLink::allEncodersConsumed()
{
    stackLock l(m_lock);
    return allConsumedLocked();
}

void decoderEncoderLink::waitForEncoders()
{
    stackLock l(m_lock);
    while (!allConsumedLocked() && !iskilled()) m_encodersChanged.wait(m_lock);
}

bool decoderEncoderLink::waitForListeningEncoder()
{
    stackLock l(m_lock);
    while (!anyListeningLocked() && !iskilled()) m_encodersChanged.wait(m_lock);
    // Asked again because the stop flag can end the loop while no encoder is live.
    return anyListeningLocked();
}

void decoderEncoderLink::startCrossfade()
{
    if (!useCrossfade) return;
    // fill runs the faders under this lock, so the fade starts between two fan-outs and at the
    // same piece for each encoder.
    stackLock f(m_fanoutLock);
    for (auto& e : links) e.second->fader.startFade();
}

void decoderEncoderLink::setRealTimeSource(bool on)
{
    stackLock f(m_fanoutLock);
    realTimeSource = on;
    for (auto& e : links) e.second->fader.setRealTime(on);
}

double decoderEncoderLink::crossfadeDelaySeconds()
{
    if (!useCrossfade) return 0.0;
    stackLock f(m_fanoutLock);
    double most = 0.0;
    for (const auto& e : links) most = std::max(most, e.second->fader.delaySeconds());
    return most;
}

// ---- decode side

void decoderEncoderLink::setDecodedData(int sampleRate, int channels, const char* pcm, unsigned long bytes)
{
    // m_guard carries a partial frame from one call to the next, so blocks have to pass through it
    // one at a time.
    stackLock l(m_feedLock);
    m_guard.pass(sampleRate, channels, pcm, bytes,
                 [this](int r, int c, const char* p, unsigned long n) { feed(r, c, p, n); });
}

// Example: 2.5 s at 48000 Hz stereo is 480000 bytes, sent as 192000, 192000 and 96000.
void decoderEncoderLink::setSilence(int sampleRate, int channels, double seconds)
{
    checkPcmFormat("setSilence", sampleRate, channels);
    const unsigned long frame = 2ul * static_cast<unsigned long>(channels);
    const double frames = std::trunc(seconds * sampleRate);
    if (!(frames > 0)) return;
    // Capped at one hour while still a double, since converting a value beyond the integer range
    // is undefined.
    unsigned long left = static_cast<unsigned long>(std::min(frames, 3600.0 * sampleRate)) * frame;
    const unsigned long limit = frame * static_cast<unsigned long>(sampleRate);
    while (left > 0 && !iskilled()) {
        const unsigned long piece = std::min(left, limit);
        // Silence takes the same path as audio, so a pending time shift acts on it too: a positive
        // one drops part of it.
        setDecodedData(sampleRate, channels, zeros.get(), piece);
        left -= piece;
        if (left) waitForEncoders();
    }
}

void decoderEncoderLink::feed(int sampleRate, int channels, const char* pcm, unsigned long bytes)
{
    // seen keeps the value exactly as loaded, because the exchange below stores the remainder only
    // if timeShift still holds it.
    double seen = timeShift.load();
    if (seen == 0.0) {
        handOn(sampleRate, channels, pcm, bytes, 0, false);
        return;
    }
    // timeShift is a global that can be stored to without setTimeShift, so the bound is applied
    // here again.
    double shift = boundedShift(seen);
    unsigned long silence = 0;
    if (shift > 0) pcm = applyPositiveShift(sampleRate, channels, pcm, bytes, shift);
    else if (shift < 0) silence = negativeShiftBytes(sampleRate, channels, shift);
    // A shift the operator set meanwhile stands; it applies from the next block on.
    timeShift.compare_exchange_strong(seen, shift);
    handOn(sampleRate, channels, pcm, bytes, silence, true);
}

const char* decoderEncoderLink::applyPositiveShift(int sampleRate, int channels, const char* pcm,
                                                   unsigned long& bytes, double& shift)
{
    const unsigned long count = shiftBytes(sampleRate, channels, shift);
    // Less than one frame is left. Clearing the rest lets later blocks take the short path in feed
    // again.
    if (count == 0) {
        shift = 0.0;
        return pcm;
    }
    // A shift longer than the block uses up the whole block and leaves the rest for the next one.
    // With 2 s pending at 44100 Hz stereo, a block of 176400 bytes is dropped entirely, bytes
    // becomes 0 and shift becomes 1.0.
    const unsigned long drop = std::min(count, bytes);
    const unsigned long frames = drop / 2 / static_cast<unsigned long>(channels);
    shift -= static_cast<double>(frames) / sampleRate;
    bytes -= drop;
    return pcm + drop;
}

// Uses up the entire shift at once, unlike the positive case: -1.5 s at 48000 Hz stereo returns
// 288000 bytes and leaves 0.
unsigned long decoderEncoderLink::negativeShiftBytes(int sampleRate, int channels, double& shift)
{
    const unsigned long count = shiftBytes(sampleRate, channels, -shift);
    shift = 0.0;
    return count;
}

// The block followed by `silence` zero bytes, in pieces of at most one second
// with a wait for the encoders between pieces. The silence is made piece by
// piece in pieceScratch, never as one area.
void decoderEncoderLink::handOn(int sampleRate, int channels, const char* pcm, unsigned long bytes,
                                unsigned long silence, bool shifted)
{
    // One second in whole frames, so a cut never splits a frame. With the accepted formats it is
    // at most maxPieceBytes.
    const unsigned long limit = 2ul * static_cast<unsigned long>(sampleRate) * static_cast<unsigned long>(channels);
    const unsigned long total = bytes + silence;
    if (!shifted && total <= limit) {
        _setDecodedData(sampleRate, channels, pcm, bytes);
        return;
    }
    unsigned long dirty = 0; // leading bytes of pieceScratch that are not zero
    const bool debug = shifted && gConfig.linkDebug();
    // When a positive shift has swallowed the block, total is 0 and nothing is handed on.
    for (unsigned long pos = 0; pos < total;) {
        if (iskilled()) return;
        if (debug)
            logDebug("setDecodedData = " + stringUtil::tos(timeShift.load()) + " amt=" + stringUtil::tos(total - pos));
        const unsigned long piece = std::min(total - pos, limit);
        const char* src = pcm + pos;
        if (pos + piece > bytes) {
            const unsigned long audio = pos < bytes ? bytes - pos : 0;
            std::memset(pieceScratch.get(), 0, std::min(dirty, maxPieceBytes));
            if (audio) std::memcpy(pieceScratch.get(), pcm + pos, audio);
            dirty = audio;
            src = pieceScratch.get();
        }
        _setDecodedData(sampleRate, channels, src, piece);
        pos += piece;
        if (pos < total) waitForEncoders();
    }
}

void decoderEncoderLink::_setDecodedData(int sampleRate, int channels, const char* pcm, unsigned long bytes)
{
    // A link buffer is rewritten only once its encoder has taken all of it: the
    // encoder reads it without a lock.
    waitForEncoders();
    // The wait also ends on the stop flag, when an encoder may still be reading its buffer, so the
    // condition is tested again and the piece is dropped if it fails.
    if (!allEncodersConsumed()) return; // stopping
    reportLevels(channels, pcm, bytes);
    fanOut(sampleRate, channels, pcm, bytes);
}

void decoderEncoderLink::reportLevels(int channels, const char* pcm, unsigned long bytes) const
{
    // Loaded once, so the pointer tested is the pointer called even if the listener is replaced
    // meanwhile.
    const vuListener_t listener = m_vuListener.load();
    if (!listener) return;
    int left = 0, right = 0;
    vuLevels(channels, pcm, bytes / 2, left, right);
    listener(left, channels == 2 ? right : -1);
}

void decoderEncoderLink::fanOut(int sampleRate, int channels, const char* pcm, unsigned long bytes)
{
    // Held for the whole loop, which keeps links and the shared scratch buffers stable while
    // m_lock is free for the encoders during the slow work.
    stackLock f(m_fanoutLock);
    for (auto& e : links) {
        {
            stackLock l(m_lock);
            if (e.second->dead) continue;
        }
        fill(*e.second, sampleRate, channels, pcm, bytes);
    }
}

void decoderEncoderLink::fill(linkData& record, int sampleRate, int channels, const char* pcm, unsigned long bytes)
{
    // Set for each piece because the next source may come in another format.
    record.resample.setInput(sampleRate, channels);
    unsigned long n = record.resample.process(pcm, bytes, resampleScratch.get(), resampleScratchBytes);
    const char* src = resampleScratch.get();
    if (useCrossfade) {
        n = record.fader.process(resampleScratch.get(), n, crossfadeScratch.get(), crossfadeScratchBytes);
        src = crossfadeScratch.get();
    }
    // Thrown before the copy, so this buffer is not overrun; encoders earlier in the map already
    // have the piece.
    if (n > record.capacity) throw std::runtime_error("_setDecodedData data overrun");
    // amount is 0 here, so the encoder is not reading the buffer.
    std::memcpy(record.linkBuffer.get(), src, n);
    {
        stackLock l(m_lock);
        // Published only after the copy is complete: once amount is above 0 the encoder may start
        // reading.
        record.amount = n;
        record.readPtr = record.linkBuffer.get();
    }
    // Processing can yield no bytes. The record then stays empty, its encoder sleeps on and the
    // decode side does not wait for it.
    if (n) record.pieceReady.notifyAll();
}

// ---- VU levels

namespace {

int levelOf(unsigned long long sum, unsigned long count)
{
    const unsigned long long mean = sum / count;
    // The logarithm of 0 is minus infinity, so silence is answered here.
    if (mean == 0) return 0;
    // A mean of 2949 gives 42 and one of 32767 gives 102, so 100 is not a ceiling. Means of about
    // 540 and below come out at or under 0.
    const double level =
        std::trunc((10.0 * std::log(static_cast<double>(mean) / 29491.2) + 40.0) * 100.0 / 40.0);
    return level > 0 ? static_cast<int>(level) : 0;
}

} // namespace

void decoderEncoderLink::vuLevels(int channels, const char* pcm, unsigned long samples, int& left, int& right)
{
    left = right = 0;
    if (!samples) return;
    if (channels == 1) {
        unsigned long long sum = 0;
        for (unsigned long i = 0; i < samples; ++i) {
            int16_t s;
            std::memcpy(&s, pcm + 2 * i, 2);
            // Widened to int first, because the absolute value of -32768 does not fit in 16 bits.
            sum += static_cast<unsigned long long>(std::abs(static_cast<int>(s)));
        }
        left = levelOf(sum, samples);
        return;
    }
    // Every channel count but 1 is read as interleaved stereo; an odd last sample is left out.
    const unsigned long frames = samples / 2;
    if (!frames) return;
    unsigned long long sums[2] = {0, 0};
    for (unsigned long i = 0; i < frames * 2; ++i) {
        int16_t s;
        std::memcpy(&s, pcm + 2 * i, 2);
        sums[i & 1] += static_cast<unsigned long long>(std::abs(static_cast<int>(s)));
    }
    left = levelOf(sums[0], frames);
    right = levelOf(sums[1], frames);
}
