// Whole-path cost of the daemon's hot path beside the bare codec work it wraps.
//
// Path: the MP3 decoder plays a 128 kbit/s file through the disk gain stage
// (switched on) into the real link, which feeds two threaded stream encoders:
// MP3 128 kbit/s at 32 kHz (resampled by the link) and AAC-LC 96 kbit/s at
// 44.1 kHz (passed through). Their output buffers are drained as they fill.
// Bare: the same decode with libmpg123, the project's resampler for the 32 kHz
// stream, and the same two encodes with libmp3lame and libavcodec, on one thread.
// Bare/gain:1 also scales the samples by the disk gain in a plain loop, so the
// codecs get the very samples the path gives them (their work depends on the
// signal): path against it shows the plumbing alone.
//
// Both runs count CPU time of the whole process (getrusage user + sys), since
// the path spreads its work over threads. Neither flushes its encoders: the
// stream encoders never do. The signal lasts AUDIOPATH_SECONDS (default 60);
// AUDIOPATH_RUNS (default 5) runs of each kind are made, for profiling fewer;
// under valgrind give the encoders AUDIOPATH_QUIET_MS (default 50) of silence
// at the end to be sure they are done. The context switches of each run are
// also given per second of audio, and for the path per stream encoder.
#include "config/config.h"
#include "core/runflag.h"
#include "audio/gain.h"
#include "audio/link.h"
#include "audio/resampler.h"
#include "audio/decoders/factory.h"
#include "audio/encoders/encoder.h"
#include "metadata/metadata.h"

#include <benchmark/benchmark.h>
#include <lame/lame.h>
#include <mpg123.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int signalRate = 44100;
constexpr int mp3StreamRate = 32000;
constexpr int aacStreamRate = 44100;
constexpr int fileBitRate = 128000;
constexpr int mp3BitRate = 128000;
constexpr int aacBitRate = 96000;
constexpr double diskGainDb = -3.0;
constexpr size_t pcmBlockBytes = 0x20000; // the MP3 decoder's PCM block
constexpr double streamEncoders = 2;      // the path's MP3 and AAC encoder threads

// A positive whole number from the environment, else fallback.
int envCount(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    const int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : fallback;
}

// ---- clocks

// CPU time of the whole process, and its context switches (each time a thread
// sleeps or is preempted), as getrusage counts them.
struct processUsage {
    double cpu = 0; // s, user + sys
    long switches = 0;
};

processUsage processNow()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return {seconds(u.ru_utime) + seconds(u.ru_stime), u.ru_nvcsw + u.ru_nivcsw};
}

double steadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct runFigures {
    double cpu = 0;            // s, whole process
    double wall = 0;           // s
    long switches = 0;         // context switches, whole process
    uint64_t pcmBytes = 0;     // decoded
    uint64_t mp3Bytes = 0;     // 32 kHz stream
    uint64_t aacBytes = 0;     // 44.1 kHz stream
    unsigned long maxFill = 0; // largest output buffer backlog seen (path only)
};

void setUsage(runFigures& f, const processUsage& before)
{
    const processUsage now = processNow();
    f.cpu = now.cpu - before.cpu;
    f.switches = now.switches - before.switches;
}

// ---- C handle owners

struct fileCloser {
    void operator()(FILE* f) const noexcept { std::fclose(f); }
};
using file_t = std::unique_ptr<FILE, fileCloser>;

struct mpg123Closer {
    void operator()(mpg123_handle* h) const noexcept
    {
        mpg123_close(h);
        mpg123_delete(h);
    }
};
struct lameCloser {
    void operator()(lame_global_flags* h) const noexcept { lame_close(h); }
};
struct contextFree {
    void operator()(AVCodecContext* c) const noexcept { avcodec_free_context(&c); }
};
struct frameFree {
    void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};
struct packetFree {
    void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
};

file_t openFile(const std::string& path, const char* mode)
{
    file_t f(std::fopen(path.c_str(), mode));
    if (!f) throw std::runtime_error("openFile: cannot open " + path);
    return f;
}

// ---- the test file: made once, in a folder removed at exit

std::vector<int16_t> makeSignal(int seconds)
{
    // Chords with vibrato over soft noise, so the encoders meet something like music.
    const size_t frames = size_t(signalRate) * size_t(seconds);
    std::vector<int16_t> s(frames * 2);
    uint32_t noise = 1;
    for (size_t i = 0; i < frames; ++i) {
        const double t = double(i) / signalRate;
        const double vibrato = 1.0 + 0.004 * std::sin(2 * std::numbers::pi * 5.0 * t);
        const double root = 110.0 * std::pow(2.0, double((i / (signalRate / 2)) % 12) / 12.0);
        double l = 0, r = 0;
        for (int h = 1; h <= 6; ++h) {
            l += std::sin(2 * std::numbers::pi * root * h * vibrato * t) / h;
            r += std::sin(2 * std::numbers::pi * root * 1.5 * h * vibrato * t + 0.3 * h) / h;
        }
        noise = noise * 1664525u + 1013904223u;
        const double n = (double(noise >> 8) / double(1u << 24) - 0.5) * 0.1;
        s[2 * i] = int16_t(7000 * (l + n));
        s[2 * i + 1] = int16_t(7000 * (r - n));
    }
    return s;
}

config::endpointInfo_t endpointFor(const char* type, int bitRate, int sampleRate)
{
    config::endpointInfo_t e;
    e.endpointName = type;
    e.encoderInfo.encoder = type;
    e.encoderInfo.bitrate = bitRate;
    e.encoderInfo.samplerate = sampleRate;
    e.encoderInfo.channels = 2;
    return e;
}

// Through the project's own MP3 file encoder (LAME underneath).
void writeMp3File(const std::vector<int16_t>& pcm, const std::string& path)
{
    const std::unique_ptr<encoderBase> enc = createFileEncoder(endpointFor("mp3", fileBitRate, signalRate));
    enc->setup();
    file_t out = openFile(path, "wb");
    std::vector<char> mp3(176400);
    const char* bytes = reinterpret_cast<const char*>(pcm.data());
    const size_t total = pcm.size() * 2;
    for (size_t at = 0;; at += 176400) {
        const int n = at < total ? int(std::min<size_t>(176400, total - at)) : 0; // 0: flush
        const int produced = enc->demand_process(bytes + at, n, mp3.data(), int(mp3.size()));
        if (produced > 0 && std::fwrite(mp3.data(), 1, size_t(produced), out.get()) != size_t(produced))
            throw std::runtime_error("writeMp3File: short write to " + path);
        if (n == 0) break;
    }
}

class testFile {
public:
    explicit testFile(int seconds)
    {
        char pattern[] = "/tmp/audiopath_bench.XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("testFile: mkdtemp failed");
        m_folder = pattern;
        m_path = m_folder + "/signal.mp3";
        try {
            writeMp3File(makeSignal(seconds), m_path);
        } catch (...) {
            removeAll();
            throw;
        }
    }
    ~testFile() { removeAll(); }
    testFile(const testFile&) = delete;
    testFile& operator=(const testFile&) = delete;
    const std::string& path() const { return m_path; }

private:
    void removeAll() noexcept
    {
        ::unlink(m_path.c_str());
        ::rmdir(m_folder.c_str());
    }
    std::string m_folder;
    std::string m_path;
};

const testFile* gTestFile = nullptr;

// ---- bare run

std::unique_ptr<mpg123_handle, mpg123Closer> openBareDecoder(const std::string& path)
{
    [[maybe_unused]] static const int initialised = mpg123_init();
    int err = MPG123_OK;
    std::unique_ptr<mpg123_handle, mpg123Closer> h(mpg123_new(nullptr, &err));
    if (!h || mpg123_param(h.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0) != MPG123_OK ||
        mpg123_format_none(h.get()) != MPG123_OK ||
        mpg123_format(h.get(), signalRate, MPG123_STEREO, MPG123_ENC_SIGNED_16) != MPG123_OK ||
        mpg123_open(h.get(), path.c_str()) != MPG123_OK)
        throw std::runtime_error("openBareDecoder: libmpg123 refused " + path);
    return h;
}

// The settings the project's LAME kit uses for a stream: CBR, no tag, LAME's defaults otherwise.
std::unique_ptr<lame_global_flags, lameCloser> openBareLame()
{
    std::unique_ptr<lame_global_flags, lameCloser> h(lame_init());
    if (!h) throw std::runtime_error("openBareLame: lame_init failed");
    lame_set_num_channels(h.get(), 2);
    lame_set_in_samplerate(h.get(), mp3StreamRate);
    lame_set_out_samplerate(h.get(), mp3StreamRate);
    lame_set_VBR(h.get(), vbr_off);
    lame_set_brate(h.get(), mp3BitRate / 1000);
    lame_set_bWriteVbrTag(h.get(), 0);
    lame_set_write_id3tag_automatic(h.get(), 0);
    if (lame_init_params(h.get()) < 0) throw std::runtime_error("openBareLame: lame_init_params failed");
    return h;
}

class bareAac {
public:
    bareAac()
    {
        av_log_set_level(AV_LOG_QUIET);
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        if (!codec) throw std::runtime_error("bareAac: no aac encoder");
        m_context.reset(avcodec_alloc_context3(codec));
        m_frame.reset(av_frame_alloc());
        m_packet.reset(av_packet_alloc());
        if (!m_context || !m_frame || !m_packet) throw std::runtime_error("bareAac: out of memory");
        AVCodecContext* c = m_context.get();
        c->sample_fmt = AV_SAMPLE_FMT_FLTP;
        c->sample_rate = aacStreamRate;
        c->bit_rate = aacBitRate;
        c->profile = FF_PROFILE_AAC_LOW;
        av_channel_layout_from_mask(&c->ch_layout, AV_CH_LAYOUT_STEREO);
        if (avcodec_open2(c, codec, nullptr) < 0) throw std::runtime_error("bareAac: avcodec_open2 failed");
        m_frame->format = AV_SAMPLE_FMT_FLTP;
        m_frame->sample_rate = aacStreamRate;
        m_frame->nb_samples = c->frame_size;
        if (av_channel_layout_copy(&m_frame->ch_layout, &c->ch_layout) < 0 || av_frame_get_buffer(m_frame.get(), 0) < 0)
            throw std::runtime_error("bareAac: no frame buffer");
    }

    // Interleaved stereo 16-bit in; returns the encoded bytes that came out.
    uint64_t encode(const int16_t* pcm, size_t frames)
    {
        uint64_t out = 0;
        const int frameSize = m_context->frame_size;
        for (size_t i = 0; i < frames; ++i) {
            if (m_staged == 0 && av_frame_make_writable(m_frame.get()) < 0)
                throw std::runtime_error("bareAac: frame not writable");
            reinterpret_cast<float*>(m_frame->data[0])[m_staged] = float(pcm[2 * i] * (1.0 / 32768.0));
            reinterpret_cast<float*>(m_frame->data[1])[m_staged] = float(pcm[2 * i + 1] * (1.0 / 32768.0));
            if (++m_staged == frameSize) out += send();
        }
        return out;
    }

private:
    uint64_t send()
    {
        m_frame->pts = m_pts;
        m_pts += m_staged;
        m_staged = 0;
        if (avcodec_send_frame(m_context.get(), m_frame.get()) < 0) throw std::runtime_error("bareAac: send failed");
        uint64_t out = 0;
        while (avcodec_receive_packet(m_context.get(), m_packet.get()) == 0) {
            out += uint64_t(m_packet->size);
            av_packet_unref(m_packet.get());
        }
        return out;
    }

    std::unique_ptr<AVCodecContext, contextFree> m_context;
    std::unique_ptr<AVFrame, frameFree> m_frame;
    std::unique_ptr<AVPacket, packetFree> m_packet;
    int m_staged = 0;
    int64_t m_pts = 0;
};

// As dsp_gain: clip(trunc(s * factor)) to 16 bits.
void scaleSamples(unsigned char* pcm, size_t bytes, double factor)
{
    auto* s = reinterpret_cast<int16_t*>(pcm);
    for (size_t i = 0; i < bytes / 2; ++i) s[i] = int16_t(std::clamp(std::trunc(s[i] * factor), -32768.0, 32767.0));
}

// The bare work on each decoded block: the gain (when asked), the resampling
// and the two encodes.
class bareEncoders {
public:
    explicit bareEncoders(bool gain)
        : m_lame(openBareLame()), m_toMp3Rate(signalRate, 2, mp3StreamRate, 2), m_gain(gain),
          m_factor(std::pow(10.0, diskGainDb / 20.0)), m_resampled(pcmBlockBytes), m_mp3(pcmBlockBytes)
    {
    }

    void block(unsigned char* pcm, size_t bytes, runFigures& f)
    {
        if (m_gain) scaleSamples(pcm, bytes, m_factor);
        const unsigned long n = m_toMp3Rate.process(reinterpret_cast<const char*>(pcm), bytes,
                                                    reinterpret_cast<char*>(m_resampled.data()), m_resampled.size());
        const int m = lame_encode_buffer_interleaved(m_lame.get(), reinterpret_cast<short*>(m_resampled.data()),
                                                     int(n / 4), m_mp3.data(), int(m_mp3.size()));
        if (m < 0) throw std::runtime_error("bareEncoders: LAME failed");
        f.mp3Bytes += uint64_t(m);
        f.aacBytes += m_aac.encode(reinterpret_cast<const int16_t*>(pcm), bytes / 4);
    }

private:
    std::unique_ptr<lame_global_flags, lameCloser> m_lame;
    bareAac m_aac;
    resampler m_toMp3Rate;
    bool m_gain;
    double m_factor;
    std::vector<unsigned char> m_resampled;
    std::vector<unsigned char> m_mp3;
};

runFigures runBare(const std::string& path, bool gain)
{
    const processUsage before = processNow();
    const double wall0 = steadySeconds();
    runFigures f;
    const auto decoder = openBareDecoder(path);
    bareEncoders encoders(gain);
    std::vector<unsigned char> pcm(pcmBlockBytes);
    for (int rc = MPG123_OK; rc != MPG123_DONE;) {
        size_t done = 0;
        rc = mpg123_read(decoder.get(), pcm.data(), pcm.size(), &done);
        if (rc != MPG123_OK && rc != MPG123_NEW_FORMAT && rc != MPG123_DONE)
            throw std::runtime_error("runBare: mpg123_read failed");
        f.pcmBytes += done;
        if (done) encoders.block(pcm.data(), done, f);
    }
    f.wall = steadySeconds() - wall0;
    setUsage(f, before);
    return f;
}

// ---- path run

void setOption(const char* key, const char* value)
{
    const config::optionChanges_t c{{uniString::utf8(key), uniString::utf8(value)}};
    gConfig.setOptions(c.begin(), c.end());
}

// The link and the gain stages as the service sets them up, the link in its
// global pointer (the stream encoders' factory registers with it there); the
// disk gain is switched on at diskGainDb.
class serviceAudioPath {
public:
    explicit serviceAudioPath(bool crossfade)
        : m_link(std::make_unique<decoderEncoderLink>()), m_dsp(std::make_unique<dspMgr>())
    {
        setkill(false);
        timeShift = 0.0;
        m_link->setUseCrossfade(crossfade);
        m_dsp->addGainStages();
        setOption("applyreplaygain", "1");
        setOption("enhancereplaygain", "0");
        m_dsp->diskFileReplayGain(true, diskGainDb);
        if (!m_dsp->diskGain().first) throw std::logic_error("serviceAudioPath: disk gain stage is off");
    }
    ~serviceAudioPath()
    {
        setkill(false);
    }
    serviceAudioPath(const serviceAudioPath&) = delete;
    serviceAudioPath& operator=(const serviceAudioPath&) = delete;
    decoderEncoderLink& link() { return *m_link; }
    // What the decode thread hands a disk decoder: the disk chain into the link.
    linkOutput diskOutput() { return linkOutput(*m_dsp, *m_link, &dspMgr::applyDisk); }

private:
    std::unique_ptr<decoderEncoderLink> m_link;
    std::unique_ptr<dspMgr> m_dsp;
};

// Empties an encoder's output buffer as a broadcaster with an infinitely fast
// network would; remembers the largest backlog it met.
class outputDrain {
public:
    explicit outputDrain(encoderBuffer& buffer) : m_buffer(buffer) {}
    // Bytes taken now.
    unsigned long drain()
    {
        const unsigned long waiting = m_buffer.readAvail();
        m_maxFill = std::max(m_maxFill, waiting);
        unsigned long taken = 0;
        while (const unsigned int n = m_buffer.read(m_scratch, sizeof m_scratch)) taken += n;
        m_total += taken;
        return taken;
    }
    uint64_t total() const { return m_total; }
    unsigned long maxFill() const { return m_maxFill; }

private:
    encoderBuffer& m_buffer;
    char m_scratch[65536];
    uint64_t m_total = 0;
    unsigned long m_maxFill = 0;
};

// After the last block: drains until both encoders have produced nothing for a
// while (the MP3 encoder may still hold a third of a second of samples it has
// taken). Returns the moment the last encoded byte was seen.
double drainUntilQuiet(decoderEncoderLink& link, outputDrain& a, outputDrain& b)
{
    static const auto quietAfterEnd = std::chrono::milliseconds(envCount("AUDIOPATH_QUIET_MS", 50));
    link.waitForEncoders();
    double lastOutput = steadySeconds();
    auto quietSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - quietSince < quietAfterEnd) {
        if (a.drain() + b.drain() > 0) {
            lastOutput = steadySeconds();
            quietSince = std::chrono::steady_clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return lastOutput;
}

void decodeFile(const std::string& path, const linkOutput& output, uint64_t& pcmBytes, outputDrain& a,
                outputDrain& b)
{
    const std::unique_ptr<abstractDecoder> decoder = decoderFactory().make("mp3");
    if (!decoder) throw std::runtime_error("decodeFile: no mp3 decoder");
    fileUtil::filePtr file = fileUtil::openFile(path, "rb");
    if (!file) throw std::runtime_error("decodeFile: cannot open " + path);
    metadata tags;
    decoder->diskOpen(std::move(file), path.c_str(), tags,
                      [&pcmBytes, output](int rate, int channels, const char* pcm, unsigned long bytes) {
                          pcmBytes += bytes;
                          output(rate, channels, pcm, bytes);
                      });
    while (decoder->diskDecode()) {
        a.drain();
        b.drain();
    }
}

// Sets the stop flag when it goes, so that the encoder threads end and their
// owners, destroyed next, can join them (also when a run fails half-way).
struct stopOnExit {
    stopOnExit() = default;
    stopOnExit(const stopOnExit&) = delete;
    stopOnExit& operator=(const stopOnExit&) = delete;
    ~stopOnExit() { setkill(true); }
};

runFigures runPath(const std::string& path, bool crossfade)
{
    serviceAudioPath audio(crossfade);
    const processUsage before = processNow();
    const double wall0 = steadySeconds();
    runFigures f;
    {
        const auto mp3 = createStreamEncoder(endpointFor("mp3", mp3BitRate, mp3StreamRate), audio.link());
        const auto aac = createStreamEncoder(endpointFor("aac", aacBitRate, aacStreamRate), audio.link());
        if (!mp3 || !aac) throw std::runtime_error("runPath: no stream encoder");
        const stopOnExit stop;
        outputDrain mp3Out(mp3->getBufferReference()), aacOut(aac->getBufferReference());
        mp3->start();
        aac->start();
        decodeFile(path, audio.diskOutput(), f.pcmBytes, mp3Out, aacOut);
        f.wall = drainUntilQuiet(audio.link(), mp3Out, aacOut) - wall0;
        f.mp3Bytes = mp3Out.total();
        f.aacBytes = aacOut.total();
        f.maxFill = std::max(mp3Out.maxFill(), aacOut.maxFill());
    }
    setUsage(f, before);
    return f;
}

// ---- benchmark

double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The figures of every iteration, one run of each kind per iteration.
struct series {
    std::vector<double> cpu, wall;
    runFigures last;
    void add(const runFigures& f)
    {
        cpu.push_back(f.cpu);
        wall.push_back(f.wall);
        last = f;
    }
};

std::vector<double> pairedRatios(const series& a, const series& b)
{
    std::vector<double> r;
    for (size_t i = 0; i < a.cpu.size() && i < b.cpu.size(); ++i) r.push_back(a.cpu[i] / b.cpu[i]);
    return r;
}

// Context switches of the whole process per second of decoded audio.
double switchesPerAudioSecond(const runFigures& f)
{
    const double seconds = double(f.pcmBytes) / (signalRate * 4.0);
    return seconds > 0 ? double(f.switches) / seconds : 0;
}

void report(benchmark::State& state, const series& bare, const series& bareGain, const series& path)
{
    state.counters["bare_cpu_s"] = median(bare.cpu);
    state.counters["bare_wall_s"] = median(bare.wall);
    state.counters["bare_gain_cpu_s"] = median(bareGain.cpu);
    state.counters["path_cpu_s"] = median(path.cpu);
    state.counters["path_wall_s"] = median(path.wall);
    state.counters["cpu_ratio"] = median(pairedRatios(path, bare));
    state.counters["cpu_ratio_vs_gain"] = median(pairedRatios(path, bareGain));
    state.counters["pcm_MB"] = double(path.last.pcmBytes) / 1e6;
    state.counters["mp3_kB"] = double(path.last.mp3Bytes) / 1e3;
    state.counters["aac_kB"] = double(path.last.aacBytes) / 1e3;
    state.counters["bare_mp3_kB"] = double(bare.last.mp3Bytes) / 1e3;
    state.counters["bare_aac_kB"] = double(bare.last.aacBytes) / 1e3;
    state.counters["max_backlog_B"] = double(path.last.maxFill);
    state.counters["bare_switches"] = double(bare.last.switches);
    state.counters["path_switches"] = double(path.last.switches);
    state.counters["path_switches_per_audio_s_per_encoder"] = switchesPerAudioSecond(path.last) / streamEncoders;
}

void printFigures(const char* name, const series& s)
{
    std::printf("  %-10s CPU %.3f s (min %.3f, max %.3f), wall %.3f s\n", name, median(s.cpu),
                *std::min_element(s.cpu.begin(), s.cpu.end()), *std::max_element(s.cpu.begin(), s.cpu.end()),
                median(s.wall));
}

// Each iteration runs bare, bare with gain and the path once, in an order that
// rotates, so a machine that speeds up or slows down meets all three alike;
// the ratios are medians of the ratios within an iteration. range(0): the
// link's cross-fading off, or on (the daemon's default: xfade 1 s, which keeps
// the last second in the fader, so the path encodes one second less).
// The time column is the path's wall time.
void BM_AudioPath(benchmark::State& state)
{
    const bool crossfade = state.range(0) != 0;
    const std::string& file = gTestFile->path();
    series bare, bareGain, path;
    unsigned turn = 0;
    for (auto _ : state) {
        for (unsigned k = 0; k < 3; ++k) {
            switch ((turn + k) % 3) {
            case 0: bare.add(runBare(file, false)); break;
            case 1: bareGain.add(runBare(file, true)); break;
            default: path.add(runPath(file, crossfade)); break;
            }
        }
        ++turn;
        state.SetIterationTime(path.wall.back());
    }
    report(state, bare, bareGain, path);
    std::printf("\nxfade %s, %zu runs each (medians):\n", crossfade ? "on" : "off", path.cpu.size());
    printFigures("bare", bare);
    printFigures("bare+gain", bareGain);
    printFigures("path", path);
    std::printf("  CPU ratio path/bare %.3f, path/(bare+gain) %.3f (target: path <= 1.15 x bare)\n",
                median(pairedRatios(path, bare)), median(pairedRatios(path, bareGain)));
    std::printf("  context switches per second of audio: bare %.2f, path %.2f, path per encoder %.2f"
                " (target: <= 5 per encoder)\n\n",
                switchesPerAudioSecond(bare.last), switchesPerAudioSecond(path.last),
                switchesPerAudioSecond(path.last) / streamEncoders);
}
BENCHMARK(BM_AudioPath)
    ->ArgName("xfade")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(envCount("AUDIOPATH_RUNS", 5))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    try {
        const testFile file(envCount("AUDIOPATH_SECONDS", 60));
        gTestFile = &file;
        // One-time set-up of the libraries (mpg123_init, the AAC tables) is not the first run's to pay.
        openBareDecoder(file.path());
        bareAac warmUp;
        benchmark::RunSpecifiedBenchmarks();
        gTestFile = nullptr;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "audiopath_bench: %s\n", e.what());
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}
