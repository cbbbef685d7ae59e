/*
 * Turns an intro or backup file into one encoded temporary file per 2.1 endpoint and hands each to
 * that endpoint's broadcaster. A message starts the work on the converter thread; the decoder then
 * pushes PCM through diskOutput() and diskFunc(), which apply the gain and resample and encode
 * each block for all targets. Files are handed over only after the whole input was decoded and the
 * encoders were drained. Success and failure both end in removeTempFiles(), which readies the
 * object for the next file.
 */
#include "broadcast/specialfileconverter.h"

#include "broadcast/endpointmanager.h"
#include "core/fileutil.h"
#include "core/log.h"
#include "core/logtext.h"
#include "audio/gain.h"
#include "audio/resampler.h"
#include "audio/decoders/factory.h"
#include "audio/encoders/encoder.h"
#include "metadata/metadata.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

constexpr size_t resampleArea = 352800;
constexpr size_t encodeArea = 176400;

bool fileConverterDebug() { return gConfig.fileConverterDebug(); }

void debugLine(const uniString::utf8& text)
{
    if (fileConverterDebug()) logDebug("[SPECIALFILECONVERTER] " + text);
}

bool isPlrn21(const config::endpointInfo_t& e) { return e.networkInfo.protocol == config::PROTO_PLRN21; }

std::runtime_error failure(const uniString::utf8& text) { return std::runtime_error(text.hideAsString()); }

} // namespace

const char* serverFileName(specialFileConverter::serverFile_t kind)
{
    switch (kind) {
    case specialFileConverter::backup: return "backup";
    case specialFileConverter::intro: return "intro";
    default: return "unknown";
    }
}

// One 2.1 endpoint's share of the running conversion. It points into m_endpoints, so that list
// must not change while targets exist.
struct specialFileConversions::target_t {
    size_t position; // in the endpoint list, also the broadcaster's number
    const config::endpointInfo_t* endpoint;
    std::unique_ptr<resampler> converter;
    std::unique_ptr<encoderBase> encoder;
    specialFileHandle file;
};

specialFileConversions::specialFileConversions(const std::list<config::endpointInfo_t>& endpoints,
                                               specialFileRecipients recipients, dspMgr& gains,
                                               const std::atomic<bool>& stopping)
    : m_endpoints(endpoints), m_recipients(std::move(recipients)), m_gains(gains), m_stopping(stopping)
{
}

specialFileConversions::~specialFileConversions() = default;

// A stop message is read only between conversions; the m_stopping flag, shared with
// specialFileConverterThread, is what ends one that is under way.
bool specialFileConversions::cancelled() const { return iskilled() || m_stopping.load(); }

// Returns false for STOP alone. A failed conversion is logged and still returns true, so one bad
// file does not keep later requests from being handled.
bool specialFileConversions::handleMsg(const message& m)
{
    try {
        switch (m.code) {
        case message::STOP: debugLine("Received stop message"); return false;
        case message::CONVERT:
            debugLine("Received convert message");
            if (m.fileName.empty())
                clearServerFile(m.kind);
            else
                convert(m.fileName, m.kind);
            return true;
        default: logWarning("[SPECIALFILECONVERTER] Unknown action code."); return true;
        }
    } catch (const std::exception& e) {
        logError("[SPECIALFILECONVERTER] " + OVN_logger::logSafeText(e.what(), 1024));
    } catch (...) {
        logError("[SPECIALFILECONVERTER] Fatal unknown exception");
    }
    return true;
}

void specialFileConversions::clearServerFile(serverFile_t kind)
{
    debugLine(uniString::utf8("Clearing file type ") + serverFileName(kind));
    const unsigned long count = m_recipients.count();
    unsigned long position = 0;
    for (const config::endpointInfo_t& e : m_endpoints) {
        // The position counts endpoints of every protocol because it is the broadcaster's number:
        // with 2.1 endpoints second and fourth in the list, broadcasters 1 and 3 are asked. A 2.0
        // broadcaster would throw.
        if (isPlrn21(e) && position < count) m_recipients.broadcaster(position)->clearSpecialFile(kind);
        ++position;
    }
}

void specialFileConversions::convert(const uniString::utf8& file, serverFile_t kind)
{
    debugLine("Converting file " + file + " type " + serverFileName(kind));
    if (std::none_of(m_endpoints.begin(), m_endpoints.end(), isPlrn21)) {
        logWarning("[SPECIALFILECONVERTER] No Corvane 2.0 (Pelorin 2.1) endpoints");
        return;
    }
    if (cancelled()) return;
    std::unique_ptr<abstractDecoder> decoder;
    try {
        decoder = decoderFactory().make(fileUtil::getSuffix(file));
        if (!decoder) throw failure("Could not find a decoder for file " + file);
        debugLine("Decoder for " + file + " created");
        fileUtil::filePtr input = fileUtil::openRegularFile(file);
        if (!input) throw failure("could not open file " + file);
        debugLine("File " + file + " is opened");
        metadata tags;
        // The decoder owns the file from here on and closes it when it goes.
        decoder->diskOpen(
            std::move(input), file, tags,
            [this](int rate, int channels, const char* data, unsigned long n) { diskOutput(rate, channels, data, n); });
        // The gain has to be set before decodeAll() sends blocks through the gain stage.
        double gain = 0.0;
        const bool found = tags.getReplayGain(gain);
        m_gains.specialFileReplayGain(found, gain);
        if (cancelled()) throw failure("Killed");
        decodeAll(*decoder);
        // decodeAll() also returns quietly when cancelled; without this test a file cut short
        // would be finished and sent.
        if (cancelled()) throw failure("Killed");
        // Nothing to encode: no encoder is set up and nothing reaches a server.
        if (m_targets.empty()) throw failure("No audio decoded from file " + file);
        decoder.reset();
        for (auto& t : m_targets) encodeInto(*t, nullptr, 0);
        handOver(kind);
    } catch (...) {
        // The decoder's callback writes to the buffers and targets that removeTempFiles() empties,
        // so the decoder goes first.
        decoder.reset();
        removeTempFiles();
        throw;
    }
    removeTempFiles();
}

void specialFileConversions::decodeAll(abstractDecoder& decoder)
{
    // The audio arrives through the callback given to diskOpen(), not from this call. Cancelling
    // takes effect between two calls.
    while (!cancelled() && decoder.diskDecode()) {
    }
    debugLine("File decoded " + std::to_string(m_bytesDecoded) + " bytes");
}

void specialFileConversions::diskOutput(int sampleRate, int channels, const char* data, unsigned long bytes)
{
    // The gain stage runs under the lock the decode thread's chains share; the
    // resampling, encoding and writing wait until it is released.
    int rate = sampleRate;
    // If the gain stage delivers nothing, the source's own format goes on with an empty buffer,
    // for which diskFunc() sets up no target.
    int ch = channels;
    m_pcm.clear();
    m_gains.applySpecialFile(sampleRate, channels, data, bytes, [&](int r, int c, const char* pcm, unsigned long n) {
        rate = r;
        ch = c;
        m_pcm.assign(pcm, pcm + n);
    });
    diskFunc(rate, ch, m_pcm.data(), m_pcm.size());
}

void specialFileConversions::diskFunc(int sampleRate, int channels, const char* data, unsigned long bytes)
{
    // Resamplers and encoders are built for one input format, so a change in mid-file ends the
    // conversion. Zero means that no block has come yet.
    if (m_sampleRate != 0 && m_sampleRate != sampleRate) throw std::runtime_error("diskFunc frequency mismatch");
    if (m_channels != 0 && m_channels != channels) throw std::runtime_error("diskFunc channels mismatch");
    m_sampleRate = sampleRate;
    m_channels = channels;
    // An empty block creates no targets, which lets convert() take an empty m_targets as the sign
    // that there was no audio.
    if (bytes == 0) return;
    if (m_targets.empty()) setUpTargets(sampleRate, channels);
    for (auto& t : m_targets) encodeInto(*t, data, bytes);
    m_bytesDecoded += bytes;
}

void specialFileConversions::setUpTargets(int sampleRate, int channels)
{
    m_resampled.resize(resampleArea);
    m_encoded.resize(encodeArea);
    size_t position = 0;
    for (const config::endpointInfo_t& e : m_endpoints) {
        if (isPlrn21(e)) {
            // The target owns its temporary file from the start: if a later step throws, the file
            // goes with it, and removeTempFiles() clears the targets made before.
            auto t = std::make_unique<target_t>(target_t{position, &e, nullptr, nullptr, createTempFile()});
            debugLine("Temp file " + t->file.path() + " created");
            t->converter =
                std::make_unique<resampler>(sampleRate, channels, e.encoderInfo.samplerate, e.encoderInfo.channels);
            t->encoder = createFileEncoder(e);
            if (!t->encoder) throw failure("No file encoder for encoder type " + e.encoderInfo.encoder);
            t->encoder->setup();
            m_targets.push_back(std::move(t));
        }
        ++position;
    }
    if (m_targets.empty()) throw std::runtime_error("Internal error, no PLRN21 endpoints");
}

void specialFileConversions::encodeInto(target_t& t, const char* pcm, unsigned long bytes)
{
    // Has to follow each encoder call directly, since the next piece or target overwrites
    // m_encoded. A count of zero or less writes nothing.
    auto write = [&](int n) {
        if (n > 0 && std::fwrite(m_encoded.data(), 1, static_cast<size_t>(n), t.file.file()) != static_cast<size_t>(n))
            throw failure("I/O error writing to " + t.file.path());
    };
    if (bytes == 0) { // the end: the encoder gives what it still holds
        write(t.encoder->demand_process(nullptr, 0, m_encoded.data(), static_cast<int>(m_encoded.size())));
        return;
    }
    // Pieces of at most half a second of output, so neither work area can overflow.
    const int outRate = t.endpoint->encoderInfo.samplerate;
    const unsigned long outFrame = 2ul * static_cast<unsigned long>(t.endpoint->encoderInfo.channels);
    const unsigned long inFrame = 2ul * static_cast<unsigned long>(m_channels);
    // From 44100 Hz stereo to 48000 Hz stereo, a frame has 4 bytes on both sides. The smaller of
    // 88184 and 24000 gives 24000 output frames, which need 22050 input frames, so a piece is
    // 88200 bytes. The 16 frames taken off leave room for a few more than calculated.
    const unsigned long outFrames = std::min<unsigned long>(resampleArea / outFrame - 16, outRate / 2);
    // At least one frame, or piece would be 0 and the loop below would never advance.
    const unsigned long inFrames = std::max<unsigned long>(1, outFrames * m_sampleRate / outRate);
    const unsigned long piece = inFrames * inFrame;
    for (unsigned long at = 0; at < bytes; at += piece) {
        const unsigned long n = std::min(piece, bytes - at);
        const unsigned long m = t.converter->process(pcm + at, n, m_resampled.data(), m_resampled.size());
        write(t.encoder->demand_process(m_resampled.data(), static_cast<int>(m), m_encoded.data(),
                                        static_cast<int>(m_encoded.size())));
    }
}

// If one broadcaster throws, the files already passed on stay with their broadcasters, and the
// cleanup in convert() deletes the rest.
void specialFileConversions::handOver(serverFile_t kind)
{
    const unsigned long count = m_recipients.count();
    for (auto& t : m_targets) {
        if (t->position >= count) continue; // deleted with the rest
        std::fflush(t->file.file());
        m_recipients.broadcaster(t->position)->relaySpecialFile(std::move(t->file), kind);
    }
}

specialFileHandle specialFileConversions::createTempFile()
{
    // No separator is added between the directory and the name. mkostemp() replaces the X
    // characters in place, so path then holds the real name.
    std::string path = gConfig.replayGainTmpDir().hideAsString() + "sfc-XXXXXX";
    // Not inherited by the commands the daemon starts.
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd == -1) throw std::runtime_error("Could not create temp file " + path);
    FILE* f = ::fdopen(fd, "w+b");
    // No handle owns the descriptor yet, so it is closed and the file deleted by hand.
    if (!f) {
        ::close(fd);
        ::unlink(path.c_str());
        throw std::runtime_error("Could not create temp file " + path);
    }
    debugLine("Opening temp file " + path);
    return specialFileHandle(f, path);
}

void specialFileConversions::removeTempFiles()
{
    // Back to 0, so the next file may have another rate or channel count.
    m_sampleRate = m_channels = 0;
    m_bytesDecoded = 0;
    m_pcm = {};
    m_resampled = {};
    m_encoded = {};
    for (auto& t : m_targets)
        if (!t->file.path().empty()) debugLine("Removing temp file " + t->file.path());
    m_targets.clear(); // closes and deletes what was not handed over
}

// ---- the thread

specialFileConverterThread::specialFileConverterThread(const std::list<config::endpointInfo_t>& endpoints,
                                                       specialFileRecipients recipients, dspMgr& gains)
    : m_thread(endpoints, std::move(recipients), gains, m_stopping)
{
    m_thread.setName("sfconverter");
}

specialFileConverterThread::~specialFileConverterThread()
{
    stop();
    join();
}

void specialFileConverterThread::start()
{
    // stop() leaves the flag set; without this, every conversion after a restart would be
    // cancelled at once.
    m_stopping = false;
    m_thread.start();
}

void specialFileConverterThread::stop() noexcept
{
    // The flag goes first to break off a running conversion; the message is for a thread that
    // waits for work. A failure to post is swallowed, because an exception leaving a noexcept
    // function ends the process.
    m_stopping = true;
    try {
        m_thread.postMessage(specialFileConversions::stopMessage());
    } catch (...) {
    }
}

void specialFileConverterThread::join() noexcept
{
    if (m_thread.isRunning()) m_thread.join();
}

// Returns once the request is posted; the outcome shows only in the log.
void specialFileConverterThread::convert(const uniString::utf8& file, serverFile_t kind)
{
    m_thread.postMessage(specialFileConversions::convertMessage(file, kind));
}

// Both functions hold the manager by reference and ask it afresh on each call, so it has to
// outlive the converter.
specialFileRecipients managerRecipients(const endpointManager& manager)
{
    return specialFileRecipients{[&manager] { return manager.broadcasterCount(); },
                                 [&manager](unsigned long n) { return manager.broadcaster(n); }};
}

std::unique_ptr<specialFileConverter> makeSpecialFileConverter(const std::list<config::endpointInfo_t>& endpoints,
                                                               dspMgr& gains, const endpointManager& manager)
{
    return std::make_unique<specialFileConverterThread>(endpoints, managerRecipients(manager), gains);
}
