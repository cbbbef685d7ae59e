/*
 * Runs PCM blocks through one chain of stages per source and hands the result to a consumer. apply
 * holds the mutex while runStages works in scratch blocks borrowed from a pool, releases it, then
 * calls the consumer with the scratch block or, if no stage was on, the caller's own data. The
 * chainOutput of the pass gives the blocks back afterwards. The manager's gain setters change a
 * chain's first stage under the same mutex, so a new gain takes effect between blocks, not inside
 * one. addGainStages has to run before them, since they throw on an empty chain.
 */
#include "audio/gain.h"

#include "config/config.h"
#include "core/log.h"
#include "core/stringutil.h"
#include "audio/link.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

dspMgr* gDspMgr = nullptr;

namespace {

constexpr unsigned long initialPoolBlockBytes = 100000;
constexpr size_t maxPooledBlocks = 10;

// The sample loop copies two bytes at a time, so an odd count would take it one byte past the end.
void requireWholeSamples(const char* op, unsigned long bytes)
{
    if (bytes % 2) throw std::runtime_error(std::string(op) + " can only except 16 bit values");
}

} // namespace

// ---- dsp_gain

void dsp_gain::setGain(bool isOnNow, double dB)
{
    // A NaN factor would make NaN samples, which slip through both clipping comparisons and have
    // no defined conversion to int16_t.
    if (std::isnan(dB)) {
        logWarning("[REPLAYGAIN] Gain is not a number; gain stage switched off");
        isOnNow = false;
        dB = 0.0;
    }
    isOn = isOnNow;
    gainDb = dB;
    // Decibels to amplitude: 0 gives 1, 20 gives 10, -6 gives about 0.501. A huge value gives
    // +inf, which convertInPlace clips.
    factor = std::pow(10.0, dB / 20.0);
}

unsigned long dsp_gain::convertInPlace(int, int, char* pcm, unsigned long bytes)
{
    requireWholeSamples("convertInPlace", bytes);
    const double f = factor;
    for (unsigned long i = 0; i < bytes; i += 2) {
        int16_t s;
        std::memcpy(&s, pcm + i, 2);
        // Clipped as a double: a factor of +inf (a huge gain) never reaches an int conversion.
        double v = s ? std::trunc(static_cast<double>(s) * f) : 0.0; // 0 * inf is not a number
        // 20000 at factor 2 is 40000 and becomes 32767. Truncation goes towards zero: -3 at factor
        // 0.5 is -1.5 and becomes -1.
        if (v >= 32767.0) v = 32767.0;
        if (v < -32768.0) v = -32768.0;
        const int16_t r = static_cast<int16_t>(v);
        std::memcpy(pcm + i, &r, 2);
    }
    return bytes;
}

unsigned long dsp_gain::convert(int sampleRate, int channels, const char* in, unsigned long inBytes, int& outRate,
                                int& outChannels, char* out, unsigned long& outBytes)
{
    requireWholeSamples("convert", inBytes);
    outRate = sampleRate;
    outChannels = channels;
    outBytes = inBytes;
    // Gain changes neither format nor size, so the size query and the real pass report the same
    // figures. In the real pass in and out must not overlap, because of the memcpy.
    if (!out) return inBytes;
    std::memcpy(out, in, inBytes);
    return convertInPlace(sampleRate, channels, out, inBytes);
}

// ---- dspMgr: pool

dspMgr::dspMgr()
{
    // One pass borrows two blocks, so the first pass of up to 100000 bytes finds both ready.
    for (int i = 0; i < 2; ++i)
        bufferPool.emplace(initialPoolBlockBytes, std::make_unique<char[]>(initialPoolBlockBytes));
}

dspMgr::~dspMgr() = default;

// Takes the smallest pooled block that holds n bytes, or allocates one. The returned size is the
// block's real capacity, which can exceed n: 4096 may yield a block of 100000. It must stay with
// the block, as it is the key on return. The contents may be left over from an earlier pass.
dspMgr::block_t dspMgr::getBuffer(unsigned long n)
{
    const auto it = bufferPool.lower_bound(n);
    if (it == bufferPool.end()) return {n, std::make_unique<char[]>(n)};
    block_t b{it->first, std::move(it->second)};
    bufferPool.erase(it);
    return b;
}

void dspMgr::returnBuffer(block_t block)
{
    // Empty blocks are passed over; a pass that failed while borrowing can leave one.
    if (block.second) bufferPool.emplace(block.first, std::move(block.second));
}

// The pool is ordered by size, so begin() is the smallest block. Beyond ten, small blocks are
// freed first and the large ones, which fit more requests, stay.
void dspMgr::trimBufferPool()
{
    while (bufferPool.size() > maxPooledBlocks) bufferPool.erase(bufferPool.begin());
}

std::vector<unsigned long> dspMgr::poolSizes() const
{
    stackLock l(m_mutex);
    std::vector<unsigned long> sizes;
    for (const auto& b : bufferPool) sizes.push_back(b.first);
    return sizes;
}

// ---- dspMgr: chains

void dspMgr::addGainStages()
{
    stackLock l(m_mutex);
    // The setters look only at the front of a chain, so this belongs on empty chains; a second
    // call would add stages that no setter reaches.
    for (chain_t* c : {&diskChain, &captureChain, &djChain, &relayChain, &specialFileChain})
        c->push_back(std::make_unique<dsp_gain>());
}

// A pass's result: the input itself, or the pool blocks the stages wrote,
// which go back to the pool when it goes (also after an exception).
struct dspMgr::chainOutput {
    chainOutput(dspMgr& m, int r, int c, const char* p, unsigned long n)
        : mgr(m), sampleRate(r), channels(c), pcm(p), bytes(n)
    {
    }
    ~chainOutput()
    {
        // Nothing was borrowed, so the mutex is not needed.
        if (!current.second && !other.second) return;
        // Destructors are noexcept by default: an exception leaving this one would end the
        // program.
        try {
            stackLock l(mgr.m_mutex);
            mgr.returnBuffer(std::move(current));
            mgr.returnBuffer(std::move(other));
            mgr.trimBufferPool();
        } catch (...) {
            // A failing mutex: the blocks are freed instead of pooled.
        }
    }
    chainOutput(const chainOutput&) = delete;
    chainOutput& operator=(const chainOutput&) = delete;

    dspMgr& mgr;
    int sampleRate;
    int channels;
    const char* pcm;
    unsigned long bytes;
    block_t current;
    block_t other;
};

void dspMgr::runStages(chain_t& chain, chainOutput& out)
{
    bool anyOn = false;
    for (const auto& stage : chain) anyOn = anyOn || stage->on();
    // out still points at the caller's data, which then reaches the consumer uncopied.
    if (!anyOn) return;
    unsigned long bytes = out.bytes;
    int sampleRate = out.sampleRate, channels = out.channels;
    out.current = getBuffer(bytes);
    out.other = getBuffer(bytes);
    // The input is const and stages may write in place, so they work on a copy.
    std::memcpy(out.current.second.get(), out.pcm, bytes);
    for (const auto& stage : chain) {
        if (!stage->on()) continue;
        if (stage->inPlaceOk(sampleRate, channels, bytes)) {
            bytes = stage->convertInPlace(sampleRate, channels, out.current.second.get(), bytes);
            continue;
        }
        int rate = sampleRate, ch = channels;
        unsigned long outBytes = 0;
        // The first call, with null output, only asks for the size, so that other can be exchanged
        // for a larger block before the second call writes into it.
        const unsigned long need = stage->convert(sampleRate, channels, out.current.second.get(), bytes, rate, ch,
                                                  nullptr, outBytes);
        if (need > out.other.first) {
            // Leaves out.other empty. Should getBuffer then throw, the destructor has only current
            // to give back.
            returnBuffer(std::move(out.other));
            out.other = getBuffer(need);
        }
        stage->convert(sampleRate, channels, out.current.second.get(), bytes, rate, ch, out.other.second.get(),
                       outBytes);
        sampleRate = rate;
        channels = ch;
        bytes = outBytes;
        // current holds the newest samples again, and the old input block becomes the next target.
        std::swap(out.current, out.other);
    }
    out.sampleRate = sampleRate;
    out.channels = channels;
    // Points into a block that out owns, so it is valid only as long as out lives.
    out.pcm = out.current.second.get();
    out.bytes = bytes;
}

void dspMgr::apply(chain_t& chain, int sampleRate, int channels, const char* pcm, unsigned long bytes,
                   const pcmConsumer& consumer)
{
    // Declared outside the locked scope: if a stage throws, the lock is released first and the
    // destructor of out can then take the mutex itself.
    chainOutput out(*this, sampleRate, channels, pcm, bytes);
    {
        stackLock l(m_mutex);
        runStages(chain, out);
    }
    // The scratch blocks are still borrowed during this call, so another pass cannot overwrite
    // them. The pointer is not good after the consumer returns.
    consumer(out.sampleRate, out.channels, out.pcm, out.bytes);
}

void dspMgr::applyDisk(int sampleRate, int channels, const char* pcm, unsigned long bytes, pcmConsumer consumer)
{
    apply(diskChain, sampleRate, channels, pcm, bytes, consumer);
}

void dspMgr::applyDJ(int sampleRate, int channels, const char* pcm, unsigned long bytes, pcmConsumer consumer)
{
    apply(djChain, sampleRate, channels, pcm, bytes, consumer);
}

void dspMgr::applyRelay(int sampleRate, int channels, const char* pcm, unsigned long bytes, pcmConsumer consumer)
{
    apply(relayChain, sampleRate, channels, pcm, bytes, consumer);
}

void dspMgr::applyCapture(int sampleRate, int channels, const char* pcm, unsigned long bytes, pcmConsumer consumer)
{
    apply(captureChain, sampleRate, channels, pcm, bytes, consumer);
}

void dspMgr::applySpecialFile(int sampleRate, int channels, const char* pcm, unsigned long bytes,
                              pcmConsumer consumer)
{
    apply(specialFileChain, sampleRate, channels, pcm, bytes, consumer);
}

// ---- dspMgr: gains

void dspMgr::replayGain(chain_t& chain, bool applyIt, double gainDb, double defaultDb)
{
    if (chain.empty()) throw std::logic_error("replayGain gain dsp does not exist");
    auto* g = dynamic_cast<dsp_gain*>(chain.front().get());
    if (!g) throw std::logic_error("replayGain gain dsp does not exist. cast failed");
    const bool debug = gConfig.gainDebug();
    // A gain to apply wins even at 0.0 and leaves the stage on with factor 1. Otherwise the
    // default counts: -3 switches the stage on at -3 dB, 0.0 switches it off.
    if (applyIt) {
        g->setGain(true, gainDb);
        if (debug) logDebug("[REPLAYGAIN] found in file. Set to " + stringUtil::tos(gainDb));
    } else if (defaultDb == 0.0) {
        g->setGain(false, 0.0);
        if (debug) logDebug("[REPLAYGAIN] no gain adjust");
    } else {
        g->setGain(true, defaultDb);
        if (debug) logDebug("[REPLAYGAIN] using default value of " + stringUtil::tos(defaultDb));
    }
}

namespace {

// The options are read before the mutex is taken: config getters lock too.
struct fileGainOptions {
    bool applyIt = gConfig.applyReplayGain();
    double enhance = gConfig.enhanceReplayGain();
    double defaultDb = gConfig.defaultReplayGain();
};

} // namespace

void dspMgr::diskFileReplayGain(bool found, double gainDb)
{
    const fileGainOptions o;
    stackLock l(m_mutex);
    // A file gain of -7.5 with an enhancement of 2 gives -5.5. With applyIt off, that sum is
    // ignored and the default decides, as for a file without a gain.
    if (found) replayGain(diskChain, o.applyIt, gainDb + o.enhance, o.defaultDb);
    else replayGain(diskChain, false, 0.0, o.defaultDb);
}

void dspMgr::specialFileReplayGain(bool found, double gainDb)
{
    const fileGainOptions o;
    stackLock l(m_mutex);
    if (found) replayGain(specialFileChain, o.applyIt, gainDb + o.enhance, o.defaultDb);
    else replayGain(specialFileChain, false, 0.0, o.defaultDb);
}

void dspMgr::liveGain(chain_t& chain, double dB, const char* what, const char* op)
{
    if (chain.empty()) throw std::logic_error(std::string(op) + " " + what + " gain dsp does not exist");
    auto* g = dynamic_cast<dsp_gain*>(chain.front().get());
    if (!g) throw std::logic_error(std::string(op) + " " + what + " gain dsp does not exist. cast failed");
    // 0 dB is factor 1 and would change no sample; off, the stage also spares the scratch copy
    // when no other stage is on.
    if (dB == 0.0) g->setGain(false, 0.0);
    else g->setGain(true, dB);
}

void dspMgr::djReplayGain(double dB)
{
    stackLock l(m_mutex);
    liveGain(djChain, dB, "DJ", "djReplayGain");
}

void dspMgr::captureReplayGain(double dB)
{
    stackLock l(m_mutex);
    liveGain(captureChain, dB, "capture", "captureReplayGain");
}

void dspMgr::relayReplayGain(double dB)
{
    stackLock l(m_mutex);
    liveGain(relayChain, dB, "relay", "relayReplayGain");
}

// Takes the mutex itself, where replayGain and liveGain rely on their callers for it. An absent
// stage, or one of another type, reads as off at 0.0 instead of throwing.
std::pair<bool, double> dspMgr::firstGain(const chain_t& chain) const
{
    stackLock l(m_mutex);
    if (chain.empty()) return {false, 0.0};
    const auto* g = dynamic_cast<const dsp_gain*>(chain.front().get());
    return g ? std::make_pair(g->on(), g->gain()) : std::make_pair(false, 0.0);
}

// ---- passes into the link

void linkOutput::operator()(int sampleRate, int channels, const char* pcm, unsigned long bytes) const
{
    // pcmConsumer only points at this object, so it needs a name and must live until the pass
    // returns.
    const auto toLink = dspMgr::dsp_method(m_link, &decoderEncoderLink::setDecodedData);
    (m_gains->*m_pass)(sampleRate, channels, pcm, bytes, toLink);
}
