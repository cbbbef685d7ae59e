#pragma once
// The decoder-to-encoder link: takes every decoded block (the last consumer of
// the gain stages), applies the operator's time shift, cuts it into pieces of at
// most one second, measures the VU levels and leaves each piece, resampled and
// cross-faded, in the link buffer of every live registered encoder. The decode
// side then waits until every live encoder has taken its piece (back-pressure).
//
// Locking, in this order: m_feedLock (one block at a time), m_fanoutLock
// (resamplers, cross-faders, scratch, the record set), m_lock (each record's
// readPtr, amount and state; held only for a few instructions). Encoder threads
// take m_lock only, so they never wait for a fan-out. The waits sleep on
// conditions of m_lock (a piece ready for an encoder; a piece taken, an encoder
// registered or ended for the decode side) and end at once on the stop flag;
// no wait holds m_fanoutLock, and each releases m_lock while it sleeps.

#include "core/sync.h"
#include "audio/crossfader.h"
#include "audio/resampler.h"
#include "audio/decoders/decoder.h"

#include <atomic>
#include <map>
#include <memory>

class encoderBase;

// The operator's time shift in seconds: positive drops that much of the coming
// audio, negative follows the next block with that much silence. Reset to 0 by
// the service at each start; consumed by the link.
extern std::atomic<double> timeShift;
constexpr double maxTimeShiftSeconds = 3600.0;
// Stores seconds, clamped to +-maxTimeShiftSeconds with a warning; a value that
// is not a number is refused (warning, shift unchanged). Returns the value stored.
double setTimeShift(double seconds);

class decoderEncoderLink {
public:
    static constexpr unsigned long resampleScratchBytes = 6291456;
    static constexpr unsigned long crossfadeScratchBytes = 1048576;
    static constexpr unsigned long linkBufferBytes = 12582912;
    // One second at 96 kHz stereo: the largest piece.
    static constexpr unsigned long maxPieceBytes = 96000ul * 2 * 2;

    // Heavy (several MiB of scratch): make it on the heap.
    decoderEncoderLink();
    ~decoderEncoderLink();
    decoderEncoderLink(const decoderEncoderLink&) = delete;
    decoderEncoderLink& operator=(const decoderEncoderLink&) = delete;

    // Throw std::logic_error ("registerEncoder Attempt to register null encoder",
    // "... Encoder is already registered", "unregisterEncoder ...") and
    // std::runtime_error for a format the resampler refuses; a refused call
    // changes nothing. registerEncoder reads the xfade option. An encoder is
    // unregistered only once its thread has ended (nothing waits on its record).
    void registerEncoder(encoderBase* encoder, int sampleRate, int channels);
    void unregisterEncoder(encoderBase* encoder);

    // Encoder side (any encoder thread). Throw std::logic_error
    // "<op> could not find encoder" for an unregistered encoder; consuming more
    // than is available is refused and changes nothing.
    const char* encoderDataPtr(encoderBase* encoder);
    unsigned long encoderDataAvailable(encoderBase* encoder);
    void encoderDataConsumed(encoderBase* encoder, unsigned long n);
    // Blocks until the link holds PCM for the encoder; returns the bytes and
    // sets data to them, or 0 once the stop flag is set.
    unsigned long waitForEncoderData(encoderBase* encoder, const char*& data);
    // The encoder's thread has ended: its record is left out of the fan-out and
    // of the wait from now on. Logged once (unless the daemon is stopping).
    void encoderEnded(encoderBase* encoder) noexcept;

    // Decode side (one thread at a time). Throws std::runtime_error for a format
    // other than 1 or 2 channels at 8000-96000 Hz ("setDecodedData unsupported
    // audio format: ..."), " data overrun" when a processed piece exceeds a link
    // buffer, and what the resampler and cross-fader throw. A trailing partial
    // frame is held for the next block. Returns early, dropping the rest, once
    // the stop flag is set. With linkdebug on, each piece of a shifted block
    // posts a debug record.
    void setDecodedData(int sampleRate, int channels, const char* pcm, unsigned long bytes);
    // true when no live record holds unconsumed data (also with none registered).
    bool allEncodersConsumed();
    // Blocks until allEncodersConsumed() or the stop flag is set.
    void waitForEncoders();
    // Blocks until a registered encoder's thread has not ended, or the stop
    // flag is set; true when there is such an encoder.
    bool waitForListeningEncoder();

    void startCrossfade();
    // The decode thread says whether the source on the air comes in real time
    // (a live input) or as fast as it is decoded (a file); the cross-faders
    // keep their delay filled accordingly (audio/crossfader.h). Encoders that
    // register later follow it too.
    void setRealTimeSource(bool on);
    void setUseCrossfade(bool on) { useCrossfade = on; }
    bool crossfaderActive() const { return useCrossfade; }
    // Seconds by which the cross-faders hold back the audio decoded next (the
    // most of any encoder's); 0 while cross-fading is off. Takes m_fanoutLock.
    double crossfadeDelaySeconds();

    // Hands on `seconds` of silence in the format given, in pieces of at most
    // one second with a wait for the encoders between them: what keeps the
    // endpoints fed while a live source on the air delivers nothing. Throws as
    // setDecodedData.
    void setSilence(int sampleRate, int channels, double seconds);

    // Receives the levels of every piece after its gain stage and before any
    // resampling (right is -1 when the piece is not stereo). Set by the service
    // (VU meters); called on the decode thread without any link lock held.
    using vuListener_t = void (*)(int left, int right);
    void setVuListener(vuListener_t listener) { m_vuListener = listener; }

    // Levels of samples 16-bit values (all channels): trunc((10 ln(m / 29491.2)
    // + 40) * 100 / 40), at least 0, of the mean absolute value m, a whole
    // number (the sum divided without its remainder); right is 0 for one channel.
    static void vuLevels(int channels, const char* pcm, unsigned long samples, int& left, int& right);

    // Inspection: registered records, and those whose thread has ended.
    unsigned long encoderCount();
    unsigned long deadEncoderCount();

private:
    struct linkData;

    void feed(int sampleRate, int channels, const char* pcm, unsigned long bytes);
    const char* applyPositiveShift(int sampleRate, int channels, const char* pcm, unsigned long& bytes,
                                   double& shift);
    unsigned long negativeShiftBytes(int sampleRate, int channels, double& shift);
    void handOn(int sampleRate, int channels, const char* pcm, unsigned long bytes, unsigned long silence,
                bool shifted);
    void _setDecodedData(int sampleRate, int channels, const char* pcm, unsigned long bytes);
    void reportLevels(int channels, const char* pcm, unsigned long bytes) const;
    void fanOut(int sampleRate, int channels, const char* pcm, unsigned long bytes);
    void fill(linkData& record, int sampleRate, int channels, const char* pcm, unsigned long bytes);
    // Callers hold m_lock.
    linkData& find(encoderBase* encoder, const char* op);
    bool allConsumedLocked() const;
    bool anyListeningLocked() const;

    std::unique_ptr<char[]> resampleScratch;
    std::unique_ptr<char[]> crossfadeScratch;
    std::unique_ptr<char[]> pieceScratch; // a block's tail followed by silence
    std::unique_ptr<char[]> zeros;        // maxPieceBytes of zeros, never written
    OVN_namespace::mutex m_feedLock;
    OVN_namespace::mutex m_fanoutLock;
    OVN_namespace::mutex m_lock;
    std::map<encoderBase*, std::unique_ptr<linkData>> links; // changed under m_fanoutLock and m_lock
    // The decode side's wake-up: a piece taken, an encoder registered, ended or gone.
    killableCondition m_encodersChanged;
    std::atomic<bool> useCrossfade{false};
    bool realTimeSource = false; // m_fanoutLock
    std::atomic<vuListener_t> m_vuListener{nullptr};
    pcmFrameGuard m_guard{"setDecodedData"}; // m_feedLock
};

// The link of the running service; null while it does not exist.
extern decoderEncoderLink* gDecoderEncoderLink;
