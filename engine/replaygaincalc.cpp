#include "engine/replaygaincalc.h"

#include "core/atomicfile.h"
#include "core/fileutil.h"
#include "core/log.h"
#include "core/logtext.h"
#include "core/runflag.h"
#include "core/stringutil.h"
#include "core/thread.h"
#include "audio/loudness.h"
#include "audio/decoders/factory.h"
#include "metadata/flacwriter.h"
#include "metadata/id3v2writer.h"
#include "metadata/metadata.h"
#include "metadata/oggwriter.h"
#include "playlists/playlistmgr.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

uniString::utf8 safe(const uniString::utf8& text) { return OVN_logger::logSafeText(text, 512); }
std::string safeText(const uniString::utf8& text) { return safe(text).hideAsString(); }

struct fileStamp {
    off_t size = -1;
    timespec mtime{};
    bool operator==(const fileStamp& o) const
    {
        return size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

fileStamp stampOf(const uniString::utf8& path)
{
    struct stat st{};
    if (::stat(path.hideAsString().c_str(), &st) != 0)
        throw std::runtime_error("calcFileGain could not stat " + safeText(path) + ": " + std::strerror(errno));
    return {st.st_size, st.st_mtim};
}

// Owns the temporary copy's name; removes the file unless told otherwise.
struct temporaryCopy {
    std::string path;
    ~temporaryCopy()
    {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

void copyInto(const uniString::utf8& from, FILE* to, const std::string& toName)
{
    fileUtil::filePtr in = fileUtil::openFile(from, "rb");
    if (!in) throw std::runtime_error("copyFile could not open file " + safeText(from));
    std::vector<char> buf(1 << 16);
    for (;;) {
        const size_t n = std::fread(buf.data(), 1, buf.size(), in.get());
        if (n < buf.size() && std::ferror(in.get()))
            throw std::runtime_error("copyFile I/O error reading file " + safeText(from));
        if (n && std::fwrite(buf.data(), 1, n, to) != n)
            throw std::runtime_error("copyFile I/O error writing file " + toName);
        if (n < buf.size()) return;
    }
}

// The PCM sink of one analysis.
class pcmAnalysis {
public:
    void feed(int sampleRate, int channels, const char* pcm, unsigned long bytes)
    {
        if (channels <= 0) throw std::runtime_error("analyzeFile PCM with no channels");
        if (!m_analysis) {
            m_analysis = replayGainAnalysis::create(sampleRate);
            if (!m_analysis)
                throw std::runtime_error("analyzeFile sample rate " + std::to_string(sampleRate) + " not supported");
            m_rate = sampleRate;
        } else if (sampleRate != m_rate && !m_rateChangeLogged) {
            logError("[RGCALC] RG analysis frequence change");
            m_rateChangeLogged = true;
        }
        const unsigned long samples = bytes / 2;
        if (m_floats.size() < samples) m_floats.resize(samples);
        for (unsigned long i = 0; i < samples; ++i) {
            int16_t v;
            std::memcpy(&v, pcm + 2 * i, 2);
            m_floats[i] = v;
        }
        m_analysis->feed(m_floats.data(), static_cast<unsigned>(channels),
                         static_cast<unsigned>(samples / static_cast<unsigned long>(channels)));
    }
    float finish()
    {
        if (!m_analysis) throw std::runtime_error("analyzeFile no audio decoded");
        return replayGainAnalysis::finish(std::move(m_analysis));
    }

private:
    std::unique_ptr<replayGainAnalysis> m_analysis;
    int m_rate = 0;
    bool m_rateChangeLogged = false;
    std::vector<float> m_floats;
};

float measure(const std::string& copy, const uniString::utf8& suffix)
{
    fileUtil::filePtr file = fileUtil::openFile(uniString::utf8(copy), "rb");
    if (!file) throw std::runtime_error("analyzeFile Could not open file " + copy);
    std::unique_ptr<abstractDecoder> decoder = decoderFactory().make(suffix);
    if (!decoder) throw std::runtime_error("analyzeFile Could not create decoder for file " + copy);
    pcmAnalysis analysis;
    metadata tags;
    decoder->diskOpen(std::move(file), uniString::utf8(copy), tags,
                      [&](int rate, int channels, const char* pcm, unsigned long bytes) {
                          analysis.feed(rate, channels, pcm, bytes);
                      });
    while (decoder->diskDecode())
        if (iskilled()) throw std::runtime_error("analyzeFile killed");
    return analysis.finish();
}

void writeGain(const std::string& copy, const uniString::utf8& suffix, const std::string& value)
{
    const std::string s = stringUtil::toLower(suffix.hideAsString());
    const uniString::utf8 path(copy);
    if (s == "flac") FLAC_addReplayGain(path, value);
    else if (s == "ogg") OGG_addReplayGain(path, value);
    else if (s == "mp3" || s == "aac" || s == "aacp") addReplayGain(path, value);
}

} // namespace

std::string replayGainValueText(float gain) { return stringUtil::tos<float>(gain) + " db"; }

bool fileHasReplayGain(const uniString::utf8& path)
{
    std::unique_ptr<abstractDecoder> decoder = decoderFactory().make(fileUtil::getSuffix(path));
    if (!decoder) throw std::runtime_error("No decoder found for " + safeText(path));
    fileUtil::filePtr file = fileUtil::openFile(path, "rb");
    if (!file) throw std::runtime_error("Error opening " + safeText(path) + " skipped");
    metadata tags;
    uint64_t length = 0;
    double seconds = 0;
    decoder->openFile(path, file.get(), tags, length, seconds);
    return tags.hasReplayGain();
}

float calcFileGain(const config& cfg, const uniString::utf8& path, const calcFileGainSeams& seams)
{
    const uniString::utf8 suffix = fileUtil::getSuffix(path);
    const fileStamp before = stampOf(path);
    std::string name = cfg.replayGainTmpDir().hideAsString() + "cvm-XXXXXX";
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("calcFileGain could not make tmp name from template " + name);
    temporaryCopy copy{buf.data()};
    if (cfg.rgcalcDebug()) logDebug("[RGCALC] Temp file is " + safe(uniString::utf8(copy.path)));
    {
        fileUtil::filePtr out(::fdopen(fd, "wb"));
        if (!out) {
            ::close(fd);
            throw std::runtime_error("copyFile could not open output file " + copy.path);
        }
        copyInto(path, out.get(), copy.path);
        if (std::fflush(out.get()) != 0) throw std::runtime_error("copyFile I/O error writing file " + copy.path);
    }
    if (cfg.rgcalcDebug()) logDebug("[RGCALC] Analyzing " + safe(uniString::utf8(copy.path)));
    const float gain = measure(copy.path, suffix);
    const std::string value = replayGainValueText(gain);
    if (cfg.rgcalcDebug()) logDebug("[RGCALC] Result is " + uniString::utf8(value) + " updating metadata");
    if (cfg.replayGainDontWrite()) {
        logInfo("[RGCALC] DO NOT WRITE set. File not updated");
        return gain;
    }
    writeGain(copy.path, suffix, value);
    if (seams.beforeReplace) seams.beforeReplace();
    if (!(stampOf(path) == before))
        throw std::runtime_error("calcFileGain " + safeText(path) + " changed while it was measured; left as it is");
    atomicFile::replace(
        path, [&](FILE* out) { copyInto(uniString::utf8(copy.path), out, safeText(path)); }, seams.replaceCalls);
    if (cfg.rgcalcDebug()) logDebug("[RGCALC] Done");
    return gain;
}

namespace {

class replayGainCalc final : public replayGainCalculator {
public:
    replayGainCalc(playlistMgr& playlists, const config& cfg) : m_playlists(playlists), m_cfg(cfg) {}
    ~replayGainCalc() override { join(); }

    void start() override { m_thread = std::thread([this] { run(); }); }
    void stop() noexcept override
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_stop = true;
        m_wake.notify_all();
    }
    void join() noexcept override
    {
        if (m_thread.joinable()) m_thread.join();
    }
    bool waitForHeadStart(int ms) override { return m_playlists.waitForRGToGetAhead(ms); }

private:
    static void wakeOnKill(void* self) noexcept
    {
        auto* c = static_cast<replayGainCalc*>(self);
        std::lock_guard<std::mutex> l(c->m_mutex);
        c->m_wake.notify_all();
    }
    bool ending()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_stop || iskilled();
    }
    void pause(int seconds)
    {
        std::unique_lock<std::mutex> l(m_mutex);
        m_wake.wait_for(l, std::chrono::seconds(seconds), [&] { return m_stop || iskilled(); });
    }
    static void lowestPriority()
    {
        sched_param p{};
        (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &p);
        (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
        // Named once its priority is set, so a thread of this name is never seen at another.
        pthread_setname_np(pthread_self(), "cvmixd-rgcalc");
    }
    void run() noexcept
    {
        thread_CORE::standard_signal_block();
        lowestPriority();
        killWakeup wakeup(&replayGainCalc::wakeOnKill, this);
        logInfo("[RGCALC] Thread running");
        while (!ending()) {
            try {
                if (!m_cfg.calculateReplayGain()) {
                    m_playlists.clearWait();
                    pause(5);
                    continue;
                }
                step();
                pause(1);
            } catch (const std::exception& e) {
                logError("[RGCALC] " + uniString::utf8(e.what()));
            } catch (...) {
                logError("[RGCALC] Unknown exception");
            }
        }
        logInfo("[RGCALC] Thread exiting");
        m_playlists.clearWait();
    }
    void step()
    {
        const songInfo file = m_playlists.getNextReplayGainFile();
        if (file.empty()) {
            m_playlists.clearWait();
            if (m_cfg.rgcalcDebug()) logDebug("[RGCALC] No file");
            pause(5);
            return;
        }
        const uniString::utf8 path = file.filename();
        if (m_cfg.rgcalcDebug()) logDebug("[RGCALC] Looking at file " + safe(path));
        if (fileHasReplayGain(path)) return;
        logInfo("[RGCALC] Calculating replay gain for " + safe(path));
        calcFileGain(m_cfg, path);
    }

    playlistMgr& m_playlists;
    const config& m_cfg;
    std::thread m_thread;
    std::mutex m_mutex; // a leaf: the kill flag's wake-up takes it
    std::condition_variable m_wake;
    bool m_stop = false;
};

} // namespace

std::unique_ptr<replayGainCalculator> makeReplayGainCalculator(playlistMgr& playlists, const config& cfg)
{
    return std::make_unique<replayGainCalc>(playlists, cfg);
}

void registerReplayGainCalculator(serviceComponentFactories& factories)
{
    factories.replayGain = []() -> std::unique_ptr<replayGainCalculator> {
        if (!gPlaylistMgr) throw std::logic_error("replayGain: no playlist manager");
        return makeReplayGainCalculator(*gPlaylistMgr, gConfig);
    };
}
