#include "audio/decoders/flac.h"

#include "core/clib/flac/streamdecoder.h"
#include "core/log.h"
#include "core/runflag.h"
#include "core/sync.h"
#include "audio/decoders/plugins.h"
#include "metadata/vorbiscomments.h"

#include <stdexcept>
#include <string>

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

} // namespace

// The FLAC thread and the hand-over of one block at a time. Every field below
// m_lock is guarded by it; m_changed is notified on every change of state.
class flacthread : public flacLib::decoderClient {
public:
    struct format {
        unsigned channels = 0;
        unsigned sampleRate = 0;
        unsigned bitsPerSample = 0;
        uint64_t totalSamples = 0;
    };
    enum class openResult { ready, failed, killed };

    flacthread() = default;

    void setFile(fileUtil::filePtr file);
    void setStop();
    // Decode thread: waits for the format, an error, the end of the thread or the stop flag.
    openResult waitForFormat(format& f, std::vector<std::string>& comments, std::vector<flacTagBlock>& tagBlocks,
                             std::string& error);
    // Decode thread: a full block (true), or the end (false; error set when the thread failed).
    bool waitForBlock(const char*& pcm, unsigned long& bytes, format& f, std::string& error);
    void blockTaken();

    int operator()();

    bool frameDecoded(const flacLib::frame& f) override;
    void streamInfoBlock(const flacLib::streamInfo& info) override;
    void commentBlock(const std::vector<std::string>& comments) override;
    void pictureBlock(const flacLib::picture& p) override;
    void metadataEnd() override;
    void decodeError(const char* statusName) override { setError(statusName); }
    void callbackFailed(const char* where, const std::string& cause) noexcept override;

private:
    void setError(const std::string& message);
    bool mustAbort() const { return iskilled() || m_stop || m_error; }
    void checkFrame(const flacLib::frame& f) const;
    void storeFrame(const flacLib::frame& f);

    flacLib::streamDecoder m_decoder; // used by the FLAC thread once started

    mutable OVN_namespace::mutex m_lock;
    killableCondition m_changed; // setkill(true) also wakes its waits
    fileUtil::filePtr m_file; // until the thread hands it to libFLAC
    bool m_stop = true;       // asked to stop, or the body has ended
    bool m_ended = false;     // the body has ended
    bool m_error = false;
    std::string m_errMsg;
    std::unique_ptr<char[]> m_block;
    unsigned long m_capacity = 0;
    unsigned long m_blockBytes = 0; // non-zero: full, only the decode thread reads it
    bool m_infoReceived = false;
    bool m_metadataComplete = false;
    format m_format;
    std::vector<std::string> m_comments;
    std::vector<flacTagBlock> m_tagBlocks; // comment and picture blocks in file order
};

void flacthread::setFile(fileUtil::filePtr file)
{
    stackLock l(m_lock);
    m_file = std::move(file);
    m_stop = false;
}

void flacthread::setStop()
{
    {
        stackLock l(m_lock);
        m_stop = true;
    }
    m_changed.notifyAll();
}

// The first cause stays: the aborted decode that follows it would otherwise
// replace it with "FLAC__STREAM_DECODER_ABORTED", sooner or later.
void flacthread::setError(const std::string& message)
{
    {
        stackLock l(m_lock);
        if (m_error) return;
        m_error = true;
        m_errMsg = message;
    }
    m_changed.notifyAll();
}

void flacthread::callbackFailed(const char* where, const std::string& cause) noexcept
{
    try {
        // Handlers throw complete texts; only the trampolines' own causes need the name.
        setError(!cause.empty() && cause[0] == ' ' ? where + cause : cause);
    } catch (...) {
        // Nothing left to report with; the abort that follows ends the decode.
    }
}

flacthread::openResult flacthread::waitForFormat(format& f, std::vector<std::string>& comments,
                                                 std::vector<flacTagBlock>& tagBlocks, std::string& error)
{
    stackLock l(m_lock);
    for (;;) {
        if (iskilled()) return openResult::killed;
        if (m_error) {
            error = m_errMsg;
            return openResult::failed;
        }
        if (m_infoReceived && m_metadataComplete) {
            f = m_format;
            comments = m_comments;
            tagBlocks = m_tagBlocks;
            return openResult::ready;
        }
        if (m_ended) {
            error = "FLAC stream ended before its stream info";
            return openResult::failed;
        }
        m_changed.wait(m_lock);
    }
}

bool flacthread::waitForBlock(const char*& pcm, unsigned long& bytes, format& f, std::string& error)
{
    stackLock l(m_lock);
    for (;;) {
        if (m_blockBytes) {
            pcm = m_block.get();
            bytes = m_blockBytes;
            f = m_format;
            return true;
        }
        if (iskilled()) {
            m_stop = true;
            return false;
        }
        if (m_ended) {
            if (m_error) error = m_errMsg;
            return false;
        }
        m_changed.wait(m_lock);
    }
}

void flacthread::blockTaken()
{
    {
        stackLock l(m_lock);
        m_blockBytes = 0;
    }
    m_changed.notifyAll();
}

int flacthread::operator()()
{
    fileUtil::filePtr file;
    {
        stackLock l(m_lock);
        if (!m_stop && !m_error) file = std::move(m_file);
    }
    if (file) {
        try {
            m_decoder.initFile(std::move(file), *this);
            if (!m_decoder.processUntilEndOfStream()) setError(m_decoder.stateText());
        } catch (const std::exception& e) {
            setError(e.what());
        } catch (...) {
            setError("Unknown exception");
        }
    }
    {
        stackLock l(m_lock);
        m_stop = true;
        m_ended = true;
    }
    m_changed.notifyAll();
    return 0;
}

void flacthread::streamInfoBlock(const flacLib::streamInfo& info)
{
    if (info.channels != 1 && info.channels != 2) fail("Bad FLAC channel count (" + std::to_string(info.channels) + ")");
    if (info.sampleRate < 8000 || info.sampleRate > 96000)
        fail("Bad FLAC sample rate (" + std::to_string(info.sampleRate) + ")");
    if (info.bitsPerSample != 16) fail("Bad FLAC bits per sample (" + std::to_string(info.bitsPerSample) + ")");
    const unsigned long maxBlock = info.maxBlockSize ? info.maxBlockSize : 65535;
    const unsigned long capacity = info.channels * 2ul * maxBlock;
    auto block = std::make_unique<char[]>(capacity);
    {
        stackLock l(m_lock);
        m_format = {info.channels, info.sampleRate, info.bitsPerSample, info.totalSamples};
        m_block = std::move(block);
        m_capacity = capacity;
        m_blockBytes = 0;
        m_infoReceived = true;
    }
    m_changed.notifyAll();
}

void flacthread::commentBlock(const std::vector<std::string>& comments)
{
    stackLock l(m_lock);
    m_comments.insert(m_comments.end(), comments.begin(), comments.end());
    m_tagBlocks.emplace_back(comments);
}

void flacthread::pictureBlock(const flacLib::picture& p)
{
    flacPicture kept{p.mimeType, p.type, uniString::utf8(p.description),
                     std::vector<unsigned char>(p.data.begin(), p.data.end())};
    stackLock l(m_lock);
    m_tagBlocks.emplace_back(std::move(kept));
}

void flacthread::metadataEnd()
{
    {
        stackLock l(m_lock);
        m_metadataComplete = true;
    }
    m_changed.notifyAll();
}

// Caller holds m_lock.
void flacthread::checkFrame(const flacLib::frame& f) const
{
    if (!m_infoReceived || !m_block) fail("writeCallback stream info not set. Internal error.");
    if (f.sampleRate != m_format.sampleRate) fail("FLAC mid stream sample rate changes not allowed.");
    if (f.channels != m_format.channels) fail("FLAC mid stream channel changes not allowed.");
    if (f.bitsPerSample != m_format.bitsPerSample) fail("FLAC mid stream bps changes not allowed.");
    if (f.blockSize > (m_capacity / 2) / f.channels)
        fail("writeCallback samples in flac block exceed max specified in streaminfo metadata");
    if (!f.channelData[0]) fail("FLAC error. No left channel ptr");
    if (f.channels == 2 && !f.channelData[1]) fail("FLAC error. No right channel ptr");
}

// Caller holds m_lock. The stream is 16-bit: the low 16 bits are the sample.
void flacthread::storeFrame(const flacLib::frame& f)
{
    unsigned char* out = reinterpret_cast<unsigned char*>(m_block.get());
    for (unsigned i = 0; i < f.blockSize; ++i) {
        for (unsigned c = 0; c < f.channels; ++c) {
            const auto s = static_cast<uint16_t>(f.channelData[c][i]);
            *out++ = static_cast<unsigned char>(s & 0xff);
            *out++ = static_cast<unsigned char>(s >> 8);
        }
    }
    m_blockBytes = f.blockSize * f.channels * 2ul;
}

bool flacthread::frameDecoded(const flacLib::frame& f)
{
    {
        stackLock l(m_lock);
        while (m_blockBytes && !mustAbort()) m_changed.wait(m_lock);
        if (mustAbort()) return false;
        checkFrame(f);
        storeFrame(f);
    }
    m_changed.notifyAll();
    return true;
}

// ---- decflac

std::unique_ptr<abstractDecoder> makeFlacDecoder() { return std::make_unique<decflac>(); }

decflac::decflac() : abstractDecoder("FLAC"), m_impl(std::make_unique<Tthread<flacthread>>())
{
    m_impl->setName("flacdecode");
}

decflac::~decflac()
{
    if (m_threadStarted) {
        m_impl->setStop();
        m_impl->join();
    }
}

std::pair<uint64_t, double> decflac::diskOpen(fileUtil::filePtr&& file, const uniString::utf8& fileName,
                                              metadata& tags, pcmOutput_t output)
{
    fileUtil::filePtr taken = std::move(file);
    m_fileName = fileName;
    m_output = receiverOutput(std::move(output));
    return namingFile(fileName, [&] {
        if (!taken) fail("decflac::diskOpen null file");
        uint64_t length = 0;
        double seconds = 0;
        // libFLAC reads from the start and closes the file it is given when it is done.
        if (std::fseek(taken.get(), 0, SEEK_SET) != 0) fail("decflac::diskOpen cannot rewind the file");
        startThread(std::move(taken), tags, length, seconds);
        return std::pair<uint64_t, double>{length, seconds};
    });
}

// libFLAC closes the file it is given, and the caller's stays open: it reads a
// stream of its own.
void decflac::openFile(const uniString::utf8& fileName, FILE* file, metadata& tags, uint64_t& length, double& seconds)
{
    m_fileName = fileName;
    namingFile(fileName, [&] {
        startThread(fileUtil::duplicateFile(file, "decflac::openFile"), tags, length, seconds);
    });
}

void decflac::startThread(fileUtil::filePtr file, metadata& tags, uint64_t& length, double& seconds)
{
    if (m_threadStarted) fail("decflac::openFile called twice");
    m_impl->setFile(std::move(file));
    m_impl->start();
    m_threadStarted = true;
    flacthread::format f;
    std::string error;
    std::vector<flacTagBlock> tagBlocks;
    const auto result = m_impl->waitForFormat(f, m_comments, tagBlocks, error);
    if (result == flacthread::openResult::failed) fail(error);
    if (result == flacthread::openResult::killed) {
        tags.clear();
        return;
    }
    // All metadata blocks precede the audio: the tags are complete here, once per file.
    tags.clear();
    readFlacTags(tagBlocks, tags);
    length = f.totalSamples;
    if (f.totalSamples == 0 || f.sampleRate == 0)
        logWarning("[FLAC DECODE] Could not calculate file length");
    else
        seconds = double(f.totalSamples) / double(f.sampleRate);
}

bool decflac::diskDecode()
{
    return namingFile(m_fileName, [this] { return decodePiece(); });
}

bool decflac::decodePiece()
{
    if (!m_threadStarted) fail("decflac::diskDecode before diskOpen");
    const char* pcm = nullptr;
    unsigned long bytes = 0;
    flacthread::format f;
    std::string error;
    if (!m_impl->waitForBlock(pcm, bytes, f, error)) {
        if (!error.empty()) fail(error);
        return false;
    }
    try {
        if (m_output) m_guard.pass(int(f.sampleRate), int(f.channels), pcm, bytes, m_output);
    } catch (...) {
        m_impl->blockTaken();
        throw;
    }
    m_impl->blockTaken();
    return true;
}
