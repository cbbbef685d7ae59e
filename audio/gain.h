#pragma once
// Gain stages: one processing chain per source (disk, DJ, relay, capture,
// special file), each ending in a final consumer, normally the link.
//
// Locking: dspMgr's mutex is held while a chain's stages run, never while the
// final consumer does: the link may wait there for the encoders, and a change
// of gain must not wait for that. Every public operation is thread-safe.

#include "core/sync.h"

#include <map>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

// Non-owning reference to a callable taking one PCM block; it must outlive
// the call it is passed to. Costs one indirect call per block, no allocation.
class pcmConsumer {
public:
    template <typename F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, pcmConsumer>)
    pcmConsumer(F&& f)
        : m_object(const_cast<void*>(static_cast<const void*>(&f))),
          m_call([](void* o, int r, int c, const char* p, unsigned long n) {
              (*static_cast<std::remove_reference_t<F>*>(o))(r, c, p, n);
          })
    {
    }
    void operator()(int sampleRate, int channels, const char* pcm, unsigned long bytes) const
    {
        m_call(m_object, sampleRate, channels, pcm, bytes);
    }

private:
    void* m_object;
    void (*m_call)(void*, int, int, const char*, unsigned long);
};

class dspInterface {
public:
    virtual ~dspInterface() = default;
    virtual bool on() const = 0;
    virtual bool inPlaceOk(int sampleRate, int channels, unsigned long bytes) const = 0;
    // Throws std::runtime_error for an odd byte count, changing nothing.
    virtual unsigned long convertInPlace(int sampleRate, int channels, char* pcm, unsigned long bytes) = 0;
    // out null: only reports the output format and size.
    virtual unsigned long convert(int sampleRate, int channels, const char* in, unsigned long inBytes, int& outRate,
                                  int& outChannels, char* out, unsigned long& outBytes) = 0;
};

class dsp_gain : public dspInterface {
public:
    dsp_gain() = default;
    // A gain that is not a finite number switches the stage off (with a warning).
    void setGain(bool isOnNow, double dB);
    double gain() const { return gainDb; }
    double linearFactor() const { return factor; }

    bool on() const override { return isOn; }
    bool inPlaceOk(int, int, unsigned long) const override { return true; }
    // Each sample becomes clip(trunc(s * factor), -32768, 32767).
    unsigned long convertInPlace(int sampleRate, int channels, char* pcm, unsigned long bytes) override;
    unsigned long convert(int sampleRate, int channels, const char* in, unsigned long inBytes, int& outRate,
                          int& outChannels, char* out, unsigned long& outBytes) override;

    static int clip(int value, int low, int high) { return value < low ? low : (value >= high ? high : value); }

private:
    double gainDb = 0.0;
    double factor = 1.0;
    bool isOn = false;
};

class dspMgr {
public:
    // Binds a member of the form void (int, int, const char*, unsigned long).
    template <typename R, typename O, typename A1, typename A2, typename A3, typename A4> class dsp_method_functor {
    public:
        dsp_method_functor(O* object, R (O::*member)(A1, A2, A3, A4)) : m_object(object), m_member(member) {}
        R operator()(A1 a1, A2 a2, A3 a3, A4 a4) const { return (m_object->*m_member)(a1, a2, a3, a4); }

    private:
        O* m_object;
        R (O::*m_member)(A1, A2, A3, A4);
    };
    template <typename R, typename O, typename A1, typename A2, typename A3, typename A4>
    static dsp_method_functor<R, O, A1, A2, A3, A4> dsp_method(O* object, R (O::*member)(A1, A2, A3, A4))
    {
        return dsp_method_functor<R, O, A1, A2, A3, A4>(object, member);
    }

    using chain_t = std::vector<std::unique_ptr<dspInterface>>;
    using block_t = std::pair<unsigned long, std::unique_ptr<char[]>>;

    dspMgr();
    ~dspMgr();
    dspMgr(const dspMgr&) = delete;
    dspMgr& operator=(const dspMgr&) = delete;

    // Appends one dsp_gain to each chain (disk, capture, DJ, relay, special file).
    void addGainStages();

    // One chain pass ending in consumer, which is called with the mutex
    // released; errors of a stage or of the consumer leave with it released.
    void applyDisk(int sampleRate, int channels, const char* pcm, unsigned long bytes, pcmConsumer consumer);
    void applyDJ(int sampleRate, int channels, const char* pcm, unsigned long bytes, pcmConsumer consumer);
    void applyRelay(int sampleRate, int channels, const char* pcm, unsigned long bytes, pcmConsumer consumer);
    void applyCapture(int sampleRate, int channels, const char* pcm, unsigned long bytes, pcmConsumer consumer);
    void applySpecialFile(int sampleRate, int channels, const char* pcm, unsigned long bytes, pcmConsumer consumer);

    // A file's ReplayGain decision (applyreplaygain, enhancereplaygain,
    // defaultreplaygain). Throws std::logic_error when the chain has no gain stage.
    void diskFileReplayGain(bool found, double gainDb);
    void specialFileReplayGain(bool found, double gainDb);
    // 0.0 switches the stage off. Throw std::logic_error without a gain stage.
    void djReplayGain(double dB);
    void captureReplayGain(double dB);
    void relayReplayGain(double dB);

    // Inspection, under the mutex: the first stage's gain and switch.
    std::pair<bool, double> diskGain() const { return firstGain(diskChain); }
    std::pair<bool, double> djGain() const { return firstGain(djChain); }
    std::pair<bool, double> captureGain() const { return firstGain(captureChain); }
    std::pair<bool, double> relayGain() const { return firstGain(relayChain); }
    std::pair<bool, double> specialFileGain() const { return firstGain(specialFileChain); }
    // Sizes of the pooled scratch blocks, smallest first.
    std::vector<unsigned long> poolSizes() const;

private:
    struct chainOutput;

    void apply(chain_t& chain, int sampleRate, int channels, const char* pcm, unsigned long bytes,
               const pcmConsumer& consumer);
    // Callers hold m_mutex.
    void runStages(chain_t& chain, chainOutput& out);
    block_t getBuffer(unsigned long n);
    void returnBuffer(block_t block);
    void trimBufferPool();
    void replayGain(chain_t& chain, bool applyIt, double gainDb, double defaultDb);
    void liveGain(chain_t& chain, double dB, const char* what, const char* op);
    std::pair<bool, double> firstGain(const chain_t& chain) const;

    mutable OVN_namespace::mutex m_mutex; // never held while the consumer runs
    chain_t diskChain;
    chain_t djChain;
    chain_t relayChain;
    chain_t captureChain;
    chain_t specialFileChain;
    std::multimap<unsigned long, std::unique_ptr<char[]>> bufferPool;
};

// The gain stages of the running service; null while they do not exist.
extern dspMgr* gDspMgr;

class decoderEncoderLink;

// A decoder's output for one source: the pass through that source's chain
// (pass: &dspMgr::applyDisk, applyDJ, ...) ending in the link. Copyable; the
// gain stages and the link must outlive every copy.
class linkOutput {
public:
    using pass_t = void (dspMgr::*)(int, int, const char*, unsigned long, pcmConsumer);
    linkOutput(dspMgr& gains, decoderEncoderLink& link, pass_t pass) : m_gains(&gains), m_link(&link), m_pass(pass) {}
    void operator()(int sampleRate, int channels, const char* pcm, unsigned long bytes) const;

private:
    dspMgr* m_gains;
    decoderEncoderLink* m_link;
    pass_t m_pass;
};
