#pragma once
// Test support: a decoder and an encoder behind the real interfaces, and a
// fixture-style holder of the audio-path singletons, for every engine test.
//
// testDecoder makes a known signal (sample k of the stream is k's low 16
// bits, per channel offset by 1000 x channel) so a test can check what reached
// the encoders; like the real decoders, its stream operations read the ring
// and feed the gain stage it was handed. testEncoder follows the encoder
// thread contract: it takes PCM from the link and records it, and can be
// stalled or made to fail.

#include "core/runflag.h"
#include "audio/gain.h"
#include "audio/link.h"
#include "audio/decoders/decoder.h"
#include "audio/encoders/encoder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testcodecs {

// Value of sample `frame` of channel `channel` in testDecoder's signal.
inline int16_t signalSample(uint64_t frame, int channel)
{
    return static_cast<int16_t>(static_cast<uint16_t>(frame + 1000u * static_cast<unsigned>(channel)));
}

// Waits up to `ms` for pred(); returns its last value.
template <typename Pred> bool waitUntil(Pred pred, int ms = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace testcodecs

class testDecoder : public abstractDecoder {
public:
    enum kind_t : unsigned { DISK = 1, DJ = 2, RELAY = 4, CAPTURE = 8, ALL = 15 };

    // Disk: `blocks` blocks of `blockBytes` each. Streams: up to blockBytes per
    // decode call from the source's ring, passed on as sampleRate/channels.
    testDecoder(int sampleRate, int channels, unsigned long blockBytes, unsigned long blocks, unsigned kinds = ALL)
        : abstractDecoder("test", liveKinds(kinds)), m_rate(sampleRate), m_channels(channels),
          m_blockBytes(blockBytes), m_blocks(blocks), m_kinds(kinds), m_block(blockBytes)
    {
    }

    std::pair<uint64_t, double> diskOpen(fileUtil::filePtr&& file, const uniString::utf8& fileName, metadata& tags,
                                         pcmOutput_t output) override
    {
        m_file = std::move(file);
        require(DISK, "disk");
        m_output = std::move(output);
        uint64_t length = 0;
        double seconds = 0;
        openFile(fileName, m_file.get(), tags, length, seconds);
        return {length, seconds};
    }

    bool diskDecode() override
    {
        require(DISK, "disk");
        if (m_failAtBlock && m_done + 1 == m_failAtBlock) throw std::runtime_error("testDecoder decode failure");
        if (m_done >= m_blocks) return false;
        makeBlock();
        ++m_done;
        m_guard.pass(m_rate, m_channels, m_block.data(), m_blockBytes, m_output);
        return m_done < m_blocks;
    }

    void openFile(const uniString::utf8&, FILE*, metadata&, uint64_t& length, double& seconds) override
    {
        length = static_cast<uint64_t>(m_blockBytes) * m_blocks;
        seconds = static_cast<double>(length) / (2.0 * m_channels * m_rate);
    }

    // diskDecode throws when it would make block n (1-based); 0: never.
    void failAtBlock(unsigned long n) { m_failAtBlock = n; }
    unsigned long blocksDone() const { return m_done; }
    unsigned long streamCalls() const { return m_streamCalls; }

protected:
    void feed(inputBuffer_t& ring, const pcmOutput_t& stage) override
    {
        ++m_streamCalls;
        const unsigned int n = ring.read(m_block.data(), static_cast<unsigned int>(m_blockBytes));
        if (!n) {
            waitForLiveInput(ring);
            return;
        }
        m_guard.pass(m_rate, m_channels, m_block.data(), n, stage);
    }

    bool finishFeed(const pcmOutput_t&) override
    {
        m_guard.reset();
        return false;
    }

private:
    static sourceSet liveKinds(unsigned kinds)
    {
        sourceSet reads;
        if (kinds & DJ) reads = reads.with(sourceKind::dj);
        if (kinds & RELAY) reads = reads.with(sourceKind::relay);
        if (kinds & CAPTURE) reads = reads.with(sourceKind::capture);
        return reads;
    }

    void require(unsigned kind, const char* what) const
    {
        if (!(m_kinds & kind))
            throw std::runtime_error(std::string("testDecoder does not decode ") + what + " sources");
    }

    void makeBlock()
    {
        const unsigned long frameBytes = 2ul * static_cast<unsigned long>(m_channels);
        for (unsigned long i = 0; i + 1 < m_blockBytes; i += 2) {
            const uint64_t byte = m_position + i;
            const int16_t s = testcodecs::signalSample(byte / frameBytes, static_cast<int>((byte % frameBytes) / 2));
            std::memcpy(m_block.data() + i, &s, 2);
        }
        m_position += m_blockBytes;
    }

    int m_rate;
    int m_channels;
    unsigned long m_blockBytes;
    unsigned long m_blocks;
    unsigned m_kinds;
    std::vector<char> m_block;
    fileUtil::filePtr m_file; // taken by diskOpen, never read
    pcmOutput_t m_output;
    pcmFrameGuard m_guard{"testDecoder"};
    uint64_t m_position = 0;
    unsigned long m_done = 0;
    unsigned long m_failAtBlock = 0;
    unsigned long m_streamCalls = 0;
};

class testEncoder : public encoderBase {
public:
    testEncoder(bool linked, int sampleRate, int channels, int bitRate = 96000)
        : encoderBase(linked, sampleRate, channels), m_bitRate(bitRate)
    {
    }

    void setup() override { m_setupCalls.fetch_add(1); }
    // "Encodes" by copying: the output is the PCM itself.
    int demand_process(const char* pcm, int pcmBytes, char* out, int outCapacity) override
    {
        if (pcmBytes % 2) throw std::runtime_error("demand_process odd byte count");
        if (pcmBytes > outCapacity) throw std::runtime_error("demand_process output buffer too small");
        if (pcmBytes > 0) std::memcpy(out, pcm, static_cast<size_t>(pcmBytes));
        return pcmBytes;
    }

    virtual encoderBuffer& getBufferReference() { return m_out; }
    virtual int getBitrate() const { return m_bitRate; }

    // The encoder thread body: takes at most `chunk` bytes per step (0: all).
    int operator()()
    {
        while (!iskilled()) {
            setup();
            while (!iskilled()) step();
        }
        return 0;
    }

    // ---- test controls (any thread) ----
    // Once stall(true) has returned the encoder takes nothing more, also when
    // its thread was already waiting for PCM, until stall(false).
    void stall(bool on)
    {
        {
            stackLock l(m_stallLock);
            m_stalled = on;
        }
        m_unstalled.notifyAll();
    }
    void setChunk(unsigned long bytes) { m_chunk = bytes; }
    // The thread throws once it has taken this many bytes in all (0: never).
    void failAfter(unsigned long long bytes) { m_failAfter = bytes; }
    // Also write what is taken into the output buffer (somebody must drain it).
    void writeToOutput(bool on) { m_writeOutput = on; }
    unsigned long long bytesTaken() const { return m_taken.load(); }
    unsigned long setupCalls() const { return m_setupCalls.load(); }
    std::vector<char> received() const
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_received;
    }

private:
    void step()
    {
        const char* data = nullptr;
        unsigned long n = waitForPcm(data);
        if (!n) return;
        std::vector<char> copy;
        {
            // A take runs under m_stallLock, so stall(true) waits for one in progress.
            stackLock l(m_stallLock);
            while (m_stalled && !iskilled()) m_unstalled.wait(m_stallLock);
            if (iskilled()) return;
            if (m_chunk.load()) n = std::min(n, m_chunk.load());
            if (m_failAfter && m_taken.load() + n >= m_failAfter) throw std::runtime_error("testEncoder failure");
            {
                std::lock_guard<std::mutex> g(m_lock);
                m_received.insert(m_received.end(), data, data + n);
            }
            if (m_writeOutput) copy.assign(data, data + n);
            pcmConsumed(n);
            m_taken.fetch_add(n);
        }
        if (!copy.empty()) writeOutput(m_out, copy.data(), copy.size());
    }

    int m_bitRate;
    encoderBuffer m_out;
    OVN_namespace::mutex m_stallLock;
    killableCondition m_unstalled;
    bool m_stalled = false; // m_stallLock
    std::atomic<bool> m_writeOutput{false};
    std::atomic<unsigned long> m_chunk{0};
    std::atomic<unsigned long long> m_failAfter{0};
    std::atomic<unsigned long long> m_taken{0};
    std::atomic<unsigned long> m_setupCalls{0};
    mutable std::mutex m_lock;
    std::vector<char> m_received;
};

// The link and the gain stages of one test, handed to what the test makes;
// clears the stop flag and the time shift before and after.
class audioPath {
public:
    explicit audioPath(bool crossfade = false)
        : link(std::make_unique<decoderEncoderLink>()), dsp(std::make_unique<dspMgr>())
    {
        setkill(false);
        timeShift = 0.0;
        link->setUseCrossfade(crossfade);
        dsp->addGainStages();
    }
    ~audioPath()
    {
        timeShift = 0.0;
        setkill(false);
    }
    audioPath(const audioPath&) = delete;
    audioPath& operator=(const audioPath&) = delete;

    std::unique_ptr<decoderEncoderLink> link;
    std::unique_ptr<dspMgr> dsp;
};

