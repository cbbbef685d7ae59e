#pragma once
// The interface of every decoder, the input rings of the live sources and the
// format check that every block passes before it leaves a decoder.
//
// A decoder serves one source of one kind in its life and is used by one
// thread at a time (the decode thread, or a song record reading tags). The
// operations of a kind it does not accept throw std::runtime_error naming the
// decoder and the kind.

#include "core/circularbuffer.h"
#include "core/fileutil.h"
#include "core/logtext.h"
#include "core/sync.h"
#include "core/unistring.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>

class metadata;

// A decoder's failure whose text names the file it concerns.
class decoderFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failure of the receiver of a decoder's output, carried through namingFile:
// it is not the file's.
struct receiverFailure {
    std::exception_ptr original;
};

// Runs step; a failure out of it leaves as a decoderFileError "<file>: <cause>",
// so that its log record says which song failed. The name is made log-safe
// here, as the decode thread logs the text as it stands. A failure that names
// its file already, and one of the receiver, pass unchanged.
template <typename Step> decltype(auto) namingFile(const uniString::utf8& fileName, Step&& step)
{
    try {
        return step();
    } catch (const receiverFailure& f) {
        std::rethrow_exception(f.original);
    } catch (const decoderFileError&) {
        throw;
    } catch (const std::exception& e) {
        throw decoderFileError((OVN_logger::logSafeText(fileName) + ": " + e.what()).hideAsString());
    }
}

// Receives every block a disk decoder produces: interleaved signed 16-bit
// little-endian PCM, whole frames, in the format given with the block.
using pcmOutput_t = std::function<void(int sampleRate, int channels, const char* pcm, unsigned long bytes)>;

// The output as a disk decoder keeps it (empty stays empty): what the receiver
// throws reaches the decoder's caller as it was thrown, without the file's name.
inline pcmOutput_t receiverOutput(pcmOutput_t out)
{
    if (!out) return out;
    return [out = std::move(out)](int sampleRate, int channels, const char* pcm, unsigned long bytes) {
        try {
            out(sampleRate, channels, pcm, bytes);
        } catch (...) {
            throw receiverFailure{std::current_exception()};
        }
    };
}

// The three live input rings (1 MiB each). The service creates them and sets
// these pointers before any live source runs, and clears them after the decode
// thread has been joined; null while they do not exist. Each ring locks itself.
// A writer that stops (its connection or device ended) calls wakeReaders() on
// its ring, so that a decoder waiting on it returns at once. Only the decode
// thread reads them, and hands each to the decoder it makes for that source.
using inputBuffer_t = circularBuffer<char, OVN_namespace::mutex>;
extern inputBuffer_t* gDjInputBuffer;
extern inputBuffer_t* gCaptureInputBuffer;
extern inputBuffer_t* gRelayInputBuffer;

// The longest a decoder waits on a live ring: it bounds how late the decode
// thread sees a change of source that no writer signalled.
constexpr std::chrono::milliseconds liveInputWait{500};

// Waits until the ring holds data, its writer wakes its readers,
// liveInputWait passes or the stop flag is set.
inline void waitForLiveInput(inputBuffer_t& ring) { ring.waitForData(0, liveInputWait); }

// The live sources a decoder may read.
enum class sourceKind : unsigned { dj, relay, capture };

// A set of live sources: sourceSet{sourceKind::dj, sourceKind::relay}.
class sourceSet {
public:
    constexpr sourceSet(std::initializer_list<sourceKind> kinds = {})
    {
        for (sourceKind kind : kinds) m_bits |= bit(kind);
    }
    constexpr sourceSet with(sourceKind kind) const
    {
        sourceSet s = *this;
        s.m_bits |= bit(kind);
        return s;
    }
    constexpr bool has(sourceKind kind) const { return (m_bits & bit(kind)) != 0; }

private:
    static constexpr unsigned bit(sourceKind kind) { return 1u << static_cast<unsigned>(kind); }
    unsigned m_bits = 0;
};

// What the maker of a decoder for a live source hands it: the source's input
// ring (null while the ring does not exist) and its gain stage.
struct liveSource {
    inputBuffer_t* ring = nullptr;
    pcmOutput_t stage;
};

class abstractDecoder {
public:
    virtual ~abstractDecoder() = default;

    // Takes the file (the decoder owns it from the call on, also when it
    // throws, and closes it when it goes), keeps output, reads the tags and
    // measures the file (openFile); returns (length in the decoder's own unit,
    // seconds; 0.0 when unknown). Throws std::runtime_error when the file
    // cannot be decoded.
    virtual std::pair<uint64_t, double> diskOpen(fileUtil::filePtr&& file, const uniString::utf8& fileName,
                                                 metadata& tags, pcmOutput_t output);
    // Decodes one piece into the output; false once the file is exhausted.
    virtual bool diskDecode() = 0;

    // Decode what waits in the source's input ring and hand it to the source's
    // gain stage, both as setLiveSource handed them. They return when the input
    // at hand is used up; with too little input they first wait on the ring's
    // writer (waitForLiveInput), never in a busy loop. A decoder that does not
    // read the source throws std::runtime_error "<name> decoder cannot be used
    // for a DJ source" ("a Corvane source", "a capture source"); one that reads
    // it but was handed no ring or stage throws std::logic_error.
    void djDecode() { feedLive(sourceKind::dj); }
    void relayDecode() { feedLive(sourceKind::relay); }
    void captureDecode() { feedLive(sourceKind::capture); }
    // After the source ended: deliver what is left; true while more remains.
    // They refuse as the decode operations do; with no stage handed, nothing
    // was fed and they return false.
    bool djFinalize() { return finishLive(sourceKind::dj); }
    bool relayFinalize() { return finishLive(sourceKind::relay); }
    bool captureFinalize() { return finishLive(sourceKind::capture); }

    // Hands the ring and the gain stage of a live source, before the first
    // decode operation of that source.
    void setLiveSource(sourceKind kind, liveSource source) { m_live[index(kind)] = std::move(source); }

    // Tags and length of an open file, without decoding (also used alone). The
    // file stays the caller's and is never closed here; only a file that
    // diskOpen took is decoded afterwards.
    virtual void openFile(const uniString::utf8& fileName, FILE* file, metadata& tags, uint64_t& length,
                          double& seconds) = 0;

protected:
    // name: the decoder as its refusals name it ("FLAC"); reads: the live
    // sources it decodes, whose feed it overrides.
    explicit abstractDecoder(const char* name = "This", sourceSet reads = {}) : m_name(name), m_reads(reads) {}
    abstractDecoder(const abstractDecoder&) = delete;
    abstractDecoder& operator=(const abstractDecoder&) = delete;

    // Called for the sources in reads alone. feed decodes what waits in ring
    // into stage; finishFeed delivers what is left (true while more remains).
    virtual void feed(inputBuffer_t& ring, const pcmOutput_t& stage);
    virtual bool finishFeed(const pcmOutput_t&) { return false; }

    // What the base diskOpen took: null / empty before it, and for openFile alone.
    FILE* diskFile() const { return m_diskFile.get(); }
    const pcmOutput_t& diskOutput() const { return m_diskOutput; }

private:
    static constexpr unsigned index(sourceKind kind) { return static_cast<unsigned>(kind); }
    void refuseUnlessRead(sourceKind kind) const;
    void feedLive(sourceKind kind);
    bool finishLive(sourceKind kind);

    const char* m_name;
    sourceSet m_reads;
    std::array<liveSource, 3> m_live;
    // Declared here, the file outlives every member of a decoder, whatever reads it.
    fileUtil::filePtr m_diskFile;
    pcmOutput_t m_diskOutput;
};

// ---- format check shared by the decoders and the link ----

constexpr int minPcmSampleRate = 8000;
constexpr int maxPcmSampleRate = 96000;

inline bool pcmFormatOk(int sampleRate, int channels)
{
    return (channels == 1 || channels == 2) && sampleRate >= minPcmSampleRate && sampleRate <= maxPcmSampleRate;
}

// Throws std::runtime_error "<who> unsupported audio format: <c> channels at <r> Hz".
inline void checkPcmFormat(const char* who, int sampleRate, int channels)
{
    if (pcmFormatOk(sampleRate, channels)) return;
    throw std::runtime_error(std::string(who) + " unsupported audio format: " + std::to_string(channels) +
                             " channels at " + std::to_string(sampleRate) + " Hz");
}

// Lets only checked formats and whole frames through: a trailing partial frame
// is held and completed by the next block of the same format (a format change
// drops it). One per producer; not thread-safe. Costs nothing for blocks that
// are whole frames and nothing is held.
class pcmFrameGuard {
public:
    explicit pcmFrameGuard(const char* who) : m_who(who) {}

    // Calls out(sampleRate, channels, pcm, bytes) with whole frames only
    // (at most twice per block). Throws as checkPcmFormat, then holds nothing.
    template <typename Out> void pass(int sampleRate, int channels, const char* pcm, unsigned long bytes, Out&& out)
    {
        try {
            checkPcmFormat(m_who, sampleRate, channels);
        } catch (...) {
            m_held = 0;
            throw;
        }
        if (m_held && (sampleRate != m_rate || channels != m_channels)) m_held = 0;
        m_rate = sampleRate;
        m_channels = channels;
        const unsigned long frame = 2ul * static_cast<unsigned long>(channels);
        if (m_held) {
            const unsigned long take = std::min<unsigned long>(frame - m_held, bytes);
            for (unsigned long i = 0; i < take; ++i) m_frame[m_held + i] = pcm[i];
            m_held += take;
            pcm += take;
            bytes -= take;
            if (m_held < frame) return;
            m_held = 0;
            out(sampleRate, channels, static_cast<const char*>(m_frame), frame);
        }
        const unsigned long rest = bytes % frame;
        if (bytes > rest) out(sampleRate, channels, pcm, bytes - rest);
        for (unsigned long i = 0; i < rest; ++i) m_frame[i] = pcm[bytes - rest + i];
        m_held = rest;
    }

    unsigned long heldBytes() const { return m_held; }
    void reset() { m_held = 0; }

private:
    const char* m_who;
    int m_rate = 0;
    int m_channels = 0;
    char m_frame[4] = {};
    unsigned long m_held = 0;
};
