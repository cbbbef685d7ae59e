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
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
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

class abstractDecoder {
public:
    virtual ~abstractDecoder() = default;

    // Takes the file (the decoder owns it from the call on, also when it
    // throws, and closes it when it goes), keeps output, reads the tags and
    // measures the file (openFile); returns (length in the decoder's own unit,
    // seconds; 0.0 when unknown). Throws std::runtime_error when the file
    // cannot be decoded.
    virtual std::pair<uint64_t, double> diskOpen(fileUtil::filePtr&& file, const uniString::utf8& fileName,
                                                 metadata& tags, pcmOutput_t output) = 0;
    // Decodes one piece into the output; false once the file is exhausted.
    virtual bool diskDecode() = 0;

    // Decode what waits in the source's input ring and hand it to the source's
    // gain stage (dspApplyDJ, dspApplyRelay, dspApplyCapture in gain.h). They
    // return when the input at hand is used up; with too little input they
    // first wait on the ring's writer (waitForLiveInput), never in a busy loop.
    virtual void djDecode() = 0;
    virtual void relayDecode() = 0;
    virtual void captureDecode() = 0;
    // After the source ended: deliver what is left; true while more remains.
    virtual bool djFinalize() = 0;
    virtual bool relayFinalize() = 0;
    virtual bool captureFinalize() = 0;

    // Tags and length of an open file, without decoding (also used alone). The
    // file stays the caller's and is never closed here; only a file that
    // diskOpen took is decoded afterwards.
    virtual void openFile(const uniString::utf8& fileName, FILE* file, metadata& tags, uint64_t& length,
                          double& seconds) = 0;

protected:
    abstractDecoder() = default;
    abstractDecoder(const abstractDecoder&) = delete;
    abstractDecoder& operator=(const abstractDecoder&) = delete;
};

// The three live input rings (1 MiB each). The service creates them and sets
// these pointers before any live source runs, and clears them after the decode
// thread has been joined; null while they do not exist. Each ring locks itself.
// A writer that stops (its connection or device ended) calls wakeReaders() on
// its ring, so that a decoder waiting on it returns at once.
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
