#pragma once
// The encoder framework: encoderBase (root of every encoder, with its link
// registration and the waits of the encoder thread), abstractEncoder (what an
// endpoint holds) and specific_encoder<T> (runs T::operator() in its own
// thread). A concrete encoder T derives from encoderBase and adds
//   virtual encoderBuffer& getBufferReference();
//   virtual int getBitrate() const;   // the configured bit rate, bit/s
//   <any> operator()();               // the thread body
//
// After start() only the encoder's own thread touches the encoder until join().

#include "config/config.h"
#include "core/circularbuffer.h"
#include "core/thread.h"

#include <memory>

class decoderEncoderLink;

class encoderBase {
public:
    // linked: the encoder takes PCM at sampleRate and channels from a link,
    // once its owner has registered it there (linkTo).
    encoderBase(bool linked, int sampleRate, int channels);
    // Unregisters from the link it was registered with.
    virtual ~encoderBase();
    // The owner's step before the encoder's thread starts: registers it with
    // the link, which must outlive it. Throws the link's errors, or
    // std::logic_error for an encoder that is not linked or registered already.
    void linkTo(decoderEncoderLink& link);
    encoderBase(const encoderBase&) = delete;
    encoderBase& operator=(const encoderBase&) = delete;

    // Opens the codec once; throws std::runtime_error on failure.
    virtual void setup() = 0;
    // Encodes pcmBytes (even) of PCM at the encoder's format into out; 0 bytes
    // flushes. Returns the bytes written; throws std::runtime_error on failure.
    virtual int demand_process(const char* pcm, int pcmBytes, char* out, int outCapacity) = 0;

    bool isLinked() const { return m_linked; }

protected:
    // ---- for the thread body of a linked encoder ----
    // Blocks until the link holds PCM for this encoder; returns the bytes
    // available and sets data to them, or 0 once the stop flag is set. The
    // bytes stay unchanged until they are consumed.
    unsigned long waitForPcm(const char*& data);
    // Releases n of the bytes waitForPcm reported.
    void pcmConsumed(unsigned long n);
    // Blocks until out has room for all n bytes (its reader takes some), then
    // writes them; false (nothing written) once the stop flag is set. Throws
    // std::runtime_error when n exceeds the buffer's size.
    static bool writeOutput(encoderBuffer& out, const char* data, unsigned long n);
    // Leaves this encoder out of the link's wait (its thread has ended). Called
    // by specific_encoder when the body returns; safe to call more than once.
    void linkEnded() noexcept;

private:
    bool m_linked; // takes PCM from a link
    decoderEncoderLink* m_linkTarget = nullptr;
    int m_sampleRate;
    int m_channels;
};

class abstractEncoder {
public:
    // Throws std::runtime_error "thread::start() - Already exists" or
    // "thread::start() - Could not start thread".
    virtual void start() = 0;
    // Waits for the thread; 0 on success.
    virtual int join() = 0;
    virtual encoderBuffer& getBufferReference() = 0;
    virtual int getBitrate() const = 0;
    // The name its thread shows (at most 15 bytes); set before start().
    virtual void setThreadName(const std::string& name) = 0;
    virtual ~abstractEncoder() = default;
};

template <typename T> class specific_encoder : public Tthread<T>, public abstractEncoder {
public:
    template <typename... Args> explicit specific_encoder(Args&&... args) : Tthread<T>(std::forward<Args>(args)...)
    {
        this->setName("encoder");
    }
    // The owner joins before deleting; a thread still running is joined here.
    ~specific_encoder() override = default;

    void start() override { this->startThread(&specific_encoder::entry, this); }
    int join() override { return thread_CORE::join(); }
    encoderBuffer& getBufferReference() override { return T::getBufferReference(); }
    int getBitrate() const override { return T::getBitrate(); }
    void setThreadName(const std::string& name) override { this->setName(name); }

private:
    // The body (with Tthread's catch-all), then out of the link's wait, so a
    // dead encoder never stalls the decode thread.
    static void* entry(void* object) noexcept
    {
        auto* self = static_cast<specific_encoder*>(object);
        Tthread<T>::_start_func(static_cast<Tthread<T>*>(self));
        self->linkEnded();
        return nullptr;
    }
};

// By the endpoint's encoder type text, exactly: "mp3" or "mpeg" an MP3
// encoder, "aac" or "aacp" an AAC encoder, null for anything else. Implemented
// with the concrete encoders (audio/encoders/factory.cpp).
// A stream encoder is registered with the link it is handed, which outlives
// it, and not yet started; throws the link's errors.
std::unique_ptr<abstractEncoder> createStreamEncoder(const config::endpointInfo_t& endpoint, decoderEncoderLink& link);
// Not linked, no thread: for block-by-block file conversion.
std::unique_ptr<encoderBase> createFileEncoder(const config::endpointInfo_t& endpoint);

// Why the settings could not run as a stream: the key of the setting, as the
// configuration file and the XML API name it ("encoder", "channels",
// "samplerate" or "bitrate"), and the cause; an empty key when they would.
struct encoderRefusal {
    std::string key;
    std::string cause;
    bool refused() const { return !key.empty(); }
};
// Settings every encoder takes, against which a refusal is traced to one setting.
inline constexpr int referenceSampleRate = 44100;
inline constexpr int referenceBitRate = 128000;
// Asks the link whether it feeds the format and the type's codec whether it
// opens with the settings (an instance is opened and closed again; nothing is
// logged). Thread-safe; a few codec set-ups long.
encoderRefusal refusedStreamEncoderSettings(const config::encoderInfo_t& settings);
