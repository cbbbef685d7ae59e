/*
 * Measures queued audio files in a background thread and writes the gain into their tags without
 * editing a file in place. A file is stamped, copied to a temporary, decoded from that copy into
 * the loudness analysis and tagged there; the result replaces the original only while the stamp
 * still matches. Separately, threads that wait for the head start ask a gate, which holds them for
 * at most the time they gave until it is settled and then passes the question on to the
 * calculator. A calculator is started before it is settled and retired before it is stopped.
 */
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

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace {

uniString::utf8 safe(const uniString::utf8& text) { return OVN_logger::logSafeText(text, 512); }
std::string safeText(const uniString::utf8& text) { return safe(text).hideAsString(); }

// Everything that tells that a file changed: an edit in place moves the
// times (the change time also when the modification time is put back), a
// replacement the inode.
struct fileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    // No real file has this size, so a stamp that was never filled in equals none taken from the
    // disk.
    off_t size = -1;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const fileStamp& o) const
    {
        return device == o.device && inode == o.inode && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

// stat follows links, so the stamp of a linked file is that of its target, whose bytes are the
// ones measured. On failure stamp keeps what it held and errno tells why.
bool tryStamp(const uniString::utf8& path, fileStamp& stamp)
{
    struct stat st{};
    if (::stat(path.hideAsString().c_str(), &st) != 0) return false;
    stamp = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    return true;
}

fileStamp stampOf(const uniString::utf8& path)
{
    fileStamp stamp;
    if (!tryStamp(path, stamp))
        throw std::runtime_error("calcFileGain could not stat " + safeText(path) + ": " + std::strerror(errno));
    return stamp;
}

// A file that can no longer be looked at counts as changed, so one deleted or moved away during
// the measuring is not brought back by the rename.
bool unchanged(const uniString::utf8& path, const fileStamp& before)
{
    fileStamp now;
    return tryStamp(path, now) && now == before;
}

[[noreturn]] void changedMeanwhile(const uniString::utf8& path)
{
    throw std::runtime_error("calcFileGain " + safeText(path) + " changed while it was measured; left as it is");
}

// Owns the temporary copy's name; removes the file unless told otherwise.
struct temporaryCopy {
    std::string path;
    ~temporaryCopy()
    {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// afterFirstPart runs once the first block is written, the rest still to come.
void copyInto(const uniString::utf8& from, FILE* to, const std::string& toName,
              const std::function<void()>& afterFirstPart = {})
{
    fileUtil::filePtr in = fileUtil::openFile(from, "rb");
    if (!in) throw std::runtime_error("copyFile could not open file " + safeText(from));
    std::vector<char> buf(1 << 16);
    for (bool first = true;; first = false) {
        const size_t n = std::fread(buf.data(), 1, buf.size(), in.get());
        // A short count means the end or an error, and only ferror tells them apart; without this
        // test a failed read would pass for a complete, shorter file.
        if (n < buf.size() && std::ferror(in.get()))
            throw std::runtime_error("copyFile I/O error reading file " + safeText(from));
        if (n && std::fwrite(buf.data(), 1, n, to) != n)
            throw std::runtime_error("copyFile I/O error writing file " + toName);
        if (first && afterFirstPart) afterFirstPart();
        // A file of 70000 bytes ends in the second round with 4464 bytes; one of exactly 65536
        // bytes needs a second round that reads 0.
        if (n < buf.size()) return;
    }
}

// The PCM sink of one analysis.
class pcmAnalysis {
public:
    explicit pcmAnalysis(const calcFileGainSeams& seams) : m_make(seams.makeAnalysis) {}

    void feed(int sampleRate, int channels, const char* pcm, unsigned long bytes)
    {
        // The channel count divides the sample count below, so zero must not get that far.
        if (channels <= 0) throw std::runtime_error("analyzeFile PCM with no channels");
        if (!m_analysis) {
            // The rate is known only once the first block arrives, so the analysis is made here
            // and not in the constructor.
            m_analysis = m_make ? m_make(sampleRate) : replayGainAnalysis::create(sampleRate);
            if (!m_analysis)
                throw std::runtime_error("analyzeFile sample rate " + std::to_string(sampleRate) + " not supported");
            m_rate = sampleRate;
        } else if (sampleRate != m_rate && !m_rateChangeLogged) {
            logError("[RGCALC] RG analysis frequence change");
            m_rateChangeLogged = true;
        }
        // Samples are 16 bits wide: 4096 bytes of stereo give 2048 samples, handed on as 1024 for
        // each channel. They become floats without scaling, so 16384 stays 16384.0.
        const unsigned long samples = bytes / 2;
        // The buffer only grows and is reused from block to block. Its size can exceed the current
        // block, which is why the count handed on comes from samples.
        if (m_floats.size() < samples) m_floats.resize(samples);
        for (unsigned long i = 0; i < samples; ++i) {
            int16_t v;
            // pcm is a plain byte pointer with no promise of alignment, so the sample is copied
            // out instead of read through a cast pointer.
            std::memcpy(&v, pcm + 2 * i, 2);
            m_floats[i] = v;
        }
        m_analysis->feed(m_floats.data(), static_cast<unsigned>(channels),
                         static_cast<unsigned>(samples / static_cast<unsigned long>(channels)));
    }
    // Once a block's loudness is not finite nothing that follows can mend
    // the measurement.
    void throwIfFailed() const
    {
        if (m_analysis && m_analysis->failed())
            throw std::runtime_error("analyzeFile the loudness of a block is not finite; no gain is written");
    }
    // Called once, after the last feed, because the analysis is given away here. A file that
    // decoded to nothing ends in an exception, so it gets no gain made up from silence.
    float finish()
    {
        if (!m_analysis) throw std::runtime_error("analyzeFile no audio decoded");
        throwIfFailed();
        return replayGainAnalysis::finish(std::move(m_analysis));
    }

private:
    std::function<std::unique_ptr<replayGainAnalysis>(int)> m_make;
    std::unique_ptr<replayGainAnalysis> m_analysis;
    int m_rate = 0;
    bool m_rateChangeLogged = false;
    std::vector<float> m_floats;
};

void pauseOneMillisecond() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// The decoder is picked by the original's suffix, since the copy's random name has none. Each
// diskDecode step pushes its PCM through the callback into the analysis, until it returns false.
float measure(const std::string& copy, const uniString::utf8& suffix, const calcFileGainSeams& seams)
{
    fileUtil::filePtr file = fileUtil::openFile(uniString::utf8(copy), "rb");
    if (!file) throw std::runtime_error("analyzeFile Could not open file " + copy);
    std::unique_ptr<abstractDecoder> decoder = decoderFactory().make(suffix);
    if (!decoder) throw std::runtime_error("analyzeFile Could not create decoder for file " + copy);
    pcmAnalysis analysis(seams);
    metadata tags;
    decoder->diskOpen(std::move(file), uniString::utf8(copy), tags,
                      [&](int rate, int channels, const char* pcm, unsigned long bytes) {
                          analysis.feed(rate, channels, pcm, bytes);
                      });
    for (bool first = true; decoder->diskDecode(); first = false) {
        if (first && seams.duringMeasure) seams.duringMeasure();
        // The pause keeps the calculator's load low beside the air, which
        // runs at the same priority.
        const bool stop = seams.pace ? seams.pace() : (pauseOneMillisecond(), false);
        // Leaves by an exception because a gain taken from part of the file must not reach the
        // tag; at this point the original has not been touched.
        if (stop || iskilled()) throw std::runtime_error("analyzeFile killed");
        // Looked at after each step, so a hopeless file is given up early; finish() tests again
        // for what the last step fed.
        analysis.throwIfFailed();
    }
    return analysis.finish();
}

using tagWriter = void (*)(const uniString::utf8& path, const std::string& value);

// The writer of a suffix's format; null for a format that takes no tag.
tagWriter writerFor(const uniString::utf8& suffix)
{
    // Lower case first, so that "FLAC" and "flac" find the same writer.
    const std::string s = stringUtil::toLower(suffix.hideAsString());
    if (s == "flac") return &FLAC_addReplayGain;
    if (s == "ogg") return &OGG_addReplayGain;
    if (s == "mp3" || s == "aac" || s == "aacp") return &addReplayGain;
    return nullptr;
}

} // namespace

std::string replayGainValueText(float gain) { return stringUtil::tos<float>(gain) + " db"; }

bool fileHasReplayGain(const uniString::utf8& path)
{
    // The suffix decides before the file is opened, so an unknown format fails without any
    // reading. The file stays owned here; length and seconds are filled only because openFile asks
    // for them.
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

// All work is done on the copy until the replacing at the end, so an exception before that leaves
// the original as it was. The gain is returned on each normal way out, whether or not a tag was
// written.
float calcFileGain(const config& cfg, const uniString::utf8& path, const calcFileGainSeams& seams)
{
    const uniString::utf8 suffix = fileUtil::getSuffix(path);
    // Taken before the first byte is read: an edit while the copy is made
    // moves the times past it.
    const fileStamp before = stampOf(path);
    // Setting and name are joined without a separator: a setting with no final slash makes its
    // last part the start of the file name. removeLeftTemporaries joins them the same way, and the
    // two must stay alike to find what a killed run left.
    std::string name = cfg.replayGainTmpDir().hideAsString() + "cvm-XXXXXX";
    // mkostemp writes the six random characters into its argument, so it needs a writable,
    // terminated array of its own.
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("calcFileGain could not make tmp name from template " + name);
    // From here on the copy is deleted on every way out, by return or exception, and also after a
    // successful replacement, which is written from the copy into another file.
    temporaryCopy copy{buf.data()};
    if (cfg.rgcalcDebug()) logDebug("[RGCALC] Temp file is " + safe(uniString::utf8(copy.path)));
    {
        // On success the stream takes the descriptor over; on failure it is still ours and has to
        // be closed by hand. The block ends the stream before the copy is opened again by name for
        // measuring.
        fileUtil::filePtr out(::fdopen(fd, "wb"));
        if (!out) {
            ::close(fd);
            throw std::runtime_error("copyFile could not open output file " + copy.path);
        }
        copyInto(path, out.get(), copy.path, seams.duringCopy);
        // The last bytes may still sit in the stream's buffer. Flushing here turns a full disk
        // into an exception, where the copy would otherwise be measured cut short.
        if (std::fflush(out.get()) != 0) throw std::runtime_error("copyFile I/O error writing file " + copy.path);
    }
    if (cfg.rgcalcDebug()) logDebug("[RGCALC] Analyzing " + safe(uniString::utf8(copy.path)));
    const float gain = measure(copy.path, suffix, seams);
    const std::string value = replayGainValueText(gain);
    if (cfg.rgcalcDebug()) logDebug("[RGCALC] Result is " + uniString::utf8(value) + " updating metadata");
    if (cfg.replayGainDontWrite()) {
        logInfo("[RGCALC] DO NOT WRITE set. File not updated");
        return gain;
    }
    // Nothing to write: replacing the file by its unchanged copy would only
    // cost it its inode, its mode and its links.
    const tagWriter write = writerFor(suffix);
    if (!write) {
        if (cfg.rgcalcDebug()) logDebug("[RGCALC] No tag for this format; the file is left as it is");
        return gain;
    }
    // The tag goes into the copy only after the measuring, so the decoder never sees a file that
    // is being rewritten.
    write(uniString::utf8(copy.path), value);
    if (seams.beforeReplace) seams.beforeReplace();
    // An early look: a file already known to have changed is given up before its replacement is
    // written out in full.
    if (!unchanged(path, before)) changedMeanwhile(path);
    // Compared once more as the last thing before the rename, after the
    // replacement is written and synced: an edit until then is kept.
    atomicFile::systemCalls calls = seams.replaceCalls;
    bool moved = false;
    // The given rename is captured by value and wrapped; the other system calls stay as the seams
    // hold them. Returning -1 with errno set looks to the caller like a rename that the system
    // refused.
    calls.rename = [&, rename = seams.replaceCalls.rename](const char* from, const char* to) {
        if (!unchanged(path, before)) {
            moved = true;
            errno = ECANCELED;
            return -1;
        }
        return rename(from, to);
    };
    try {
        // The tagged bytes are copied a second time because a rename works only within one file
        // system, and the temporary folder may lie on another than the file.
        atomicFile::replace(
            path, [&](FILE* out) { copyInto(uniString::utf8(copy.path), out, safeText(path)); }, calls);
    } catch (const atomicFile::error&) {
        // A refused rename arrives as the same exception type as a real failure. moved tells the
        // two apart, so the message names the true cause.
        if (moved) changedMeanwhile(path);
        throw;
    }
    if (cfg.rgcalcDebug()) logDebug("[RGCALC] Done");
    return gain;
}

namespace {

// mkstemp's six characters.
bool isTemplateFill(std::string_view text)
{
    return text.size() == 6 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
           });
}

// The calculator's copy "cvm-XXXXXX" (after the template's own prefix), or a
// tag writer's temporary beside that copy: "cvm-XXXXXX<tag>XXXXXX".
bool isCopyName(std::string_view name, std::string_view prefix)
{
    // For prefix "cvm-" the name "cvm-Ab12Cd_flac_tmp_Xy34Zz" passes: after the prefix and six
    // characters, 16 remain, which are the 10 of "_flac_tmp_" and another six. Exact lengths keep
    // longer names that merely begin alike.
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    if (name.size() < 6 || !isTemplateFill(name.substr(0, 6))) return false;
    name.remove_prefix(6);
    if (name.empty()) return true;
    for (std::string_view tag : {"_flac_tmp_", "_cvm_tmp_", "_cvm_xxx", "_cvm_eta"})
        if (name.size() == tag.size() + 6 && name.starts_with(tag) && isTemplateFill(name.substr(tag.size())))
            return true;
    return false;
}

// The replacement atomicFile::replace makes beside a file: ".<name>.XXXXXX",
// the name cut to its first 200 bytes.
bool isReplacementOf(std::string_view entry, const std::set<std::string>& names)
{
    // Nine is the shortest possible: two dots, a name of one character and the six. In
    // ".song.mp3.a1B2c3", 16 long, the second dot is at index 9 and the 8 characters from index 1
    // give "song.mp3", which must be one of names.
    if (entry.size() < 9 || entry.front() != '.' || entry[entry.size() - 7] != '.') return false;
    if (!isTemplateFill(entry.substr(entry.size() - 6))) return false;
    return names.count(std::string(entry.substr(1, entry.size() - 8))) > 0;
}

// Removes the entries of folder that match; only regular files of this
// user, looked at without following links.
int removeMatching(const std::string& folder, const std::function<bool(std::string_view)>& matches)
{
    // An empty folder means the current one. A folder that cannot be opened counts as holding
    // nothing to remove.
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;
    DIR* listing = ::fdopendir(dir);
    if (!listing) {
        ::close(dir);
        return 0;
    }
    // Names are gathered first and removed afterwards, so the listing does not change while it is
    // being read.
    std::vector<std::string> found;
    while (const dirent* e = ::readdir(listing))
        if (matches(e->d_name)) found.emplace_back(e->d_name);
    int removed = 0;
    const uid_t me = ::geteuid();
    for (const std::string& name : found) {
        struct stat st{};
        // Looked up relative to the open folder, so the check and the removal use the same folder
        // even if its path is renamed meanwhile. The descriptor belongs to the listing and stays
        // valid until closedir.
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
        if (::unlinkat(dir, name.c_str(), 0) == 0) ++removed;
    }
    ::closedir(listing);
    return removed;
}

} // namespace

int removeLeftTemporaries(const config& cfg, const std::vector<uniString::utf8>& files)
{
    // The template's folder and the name's fixed start, as mkstemp sees them.
    const std::string prefix = cfg.replayGainTmpDir().hideAsString() + "cvm-";
    // The setting "/var/tmp/" gives the text "/var/tmp/cvm-", whose name part "cvm-" is what the
    // entries must start with.
    const std::string copyFolder = fileUtil::onlyPath(prefix);
    const std::string copyPrefix = fileUtil::stripPath(prefix);
    int removed = removeMatching(copyFolder, [&](std::string_view name) { return isCopyName(name, copyPrefix); });

    // The replacement lies beside the file a link names.
    std::map<std::string, std::set<std::string>> beside;
    for (const uniString::utf8& file : files) {
        char real[PATH_MAX];
        // A queued file that no longer exists has no resolvable folder and is passed over; the
        // others are still handled.
        if (!::realpath(file.hideAsString().c_str(), real)) continue;
        const std::string target(real);
        // Grouped by folder so that each folder is read once, however many queued files it holds.
        // The cut to 200 bytes matches the one in the replacement's name, without which long names
        // would not be found.
        beside[fileUtil::onlyPath(target)].insert(fileUtil::stripPath(target).substr(0, 200));
    }
    for (const auto& folder : beside) {
        const std::set<std::string>& names = folder.second;
        removed += removeMatching(folder.first, [&](std::string_view name) { return isReplacementOf(name, names); });
    }
    return removed;
}

namespace {

class replayGainCalc final : public replayGainCalculator {
public:
    replayGainCalc(playlistMgr& playlists, const config& cfg, calcFileGainSeams seams)
        : m_playlists(playlists), m_cfg(cfg), m_seams(std::move(seams))
    {
        // Takes the place of any pace the seams brought. wait_for returns the value of its
        // condition, which is just what pace must return: true to stop. A stop therefore ends a
        // measurement after the decode step in progress.
        m_seams.pace = [this] {
            std::unique_lock<std::mutex> l(m_mutex);
            return m_wake.wait_for(l, std::chrono::milliseconds(1), [&] { return m_stop || iskilled(); });
        };
    }
    // Only waits, without asking the thread to end: once started, the calculator needs stop() or
    // the kill flag before it is destroyed.
    ~replayGainCalc() override { join(); }

    void start() override
    {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            // Set before the thread exists, so the bound also covers the time the thread takes to
            // get going.
            m_headStartEnds = std::chrono::steady_clock::now() + replayGainHeadStartBound;
        }
        m_thread = std::thread([this] { run(); });
    }
    void stop() noexcept override
    {
        // The flag changes under the mutex that the waits hold while they test it, so a wait about
        // to begin cannot miss the wake-up.
        std::lock_guard<std::mutex> l(m_mutex);
        m_stop = true;
        m_wake.notify_all();
    }
    void join() noexcept override
    {
        if (m_thread.joinable()) m_thread.join();
    }
    // The head start ends when the calculator is far enough ahead, or at the
    // latest replayGainHeadStartBound after its start: the air never waits
    // longer for a background job, however slow the machine lets it run.
    bool waitForHeadStart(int ms) override
    {
        std::optional<std::chrono::steady_clock::time_point> ends;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            ends = m_headStartEnds;
        }
        if (!ends) return m_playlists.waitForRGToGetAhead(ms);
        // Rounded up, so that a remaining 0.4 ms becomes a wait of 1 ms and not of none. With a
        // bound of 2 s, a call for 500 ms made 1.8 s after the start waits at most 200 ms.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*ends - std::chrono::steady_clock::now());
        if (left.count() > 0 && m_playlists.waitForRGToGetAhead(static_cast<int>(std::min<int64_t>(ms, left.count()))))
            return true;
        // False here means only that the caller's own time ran out; it can ask again until the
        // bound is reached.
        if (std::chrono::steady_clock::now() < *ends) return false;
        // Several waiters may pass the bound, but exchange lets just the first write the log line.
        if (!m_headStartCut.exchange(true))
            logInfo("[RGCALC] The head start ends after " + stringUtil::tos(replayGainHeadStartBound.count()) +
                    " s; the calculator goes on behind the air");
        m_playlists.clearWait();
        return true;
    }

private:
    static void wakeOnKill(void* self) noexcept
    {
        auto* c = static_cast<replayGainCalc*>(self);
        // The kill flag is not guarded by this mutex. Taking it before notifying means that a
        // thread which has just tested the flag is already waiting when the wake-up comes.
        std::lock_guard<std::mutex> l(c->m_mutex);
        c->m_wake.notify_all();
    }
    bool ending()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_stop || iskilled();
    }
    // Returns early on a stop or a kill, so the long pauses between files do not hold up the
    // shut-down.
    void pause(int seconds)
    {
        std::unique_lock<std::mutex> l(m_mutex);
        m_wake.wait_for(l, std::chrono::seconds(seconds), [&] { return m_stop || iskilled(); });
    }
    void removeTemporaries()
    {
        const int removed = removeLeftTemporaries(m_cfg, m_playlists.replayGainQueueFiles());
        if (removed > 0)
            logInfo("[RGCALC] Removed " + stringUtil::tos(removed) + " temporary files left by an earlier run");
        else if (m_cfg.rgcalcDebug())
            logDebug("[RGCALC] No temporary files left by an earlier run");
    }
    // An exception that left this function would end the process, so the loop catches what a file
    // throws and goes on.
    void run() noexcept
    {
        thread_CORE::standard_signal_block();
        // Linux takes thread names of at most 15 characters; this one has 13.
        pthread_setname_np(pthread_self(), "cvmixd-rgcalc");
        killWakeup wakeup(&replayGainCalc::wakeOnKill, this);
        logInfo("[RGCALC] Thread running");
        // Apart from the loop's own handler: a failed clean-up is logged and the calculating
        // starts all the same.
        try {
            removeTemporaries();
        } catch (const std::exception& e) {
            logError("[RGCALC] " + uniString::utf8(e.what()));
        }
        while (!ending()) {
            try {
                // Looked at again every 5 seconds, so the option works when it is changed at run
                // time. While it is off nobody is to wait for a lead that will not come.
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
        // On the way out too, since a waiter would otherwise hope for progress from a thread that
        // has ended.
        m_playlists.clearWait();
    }
    void step()
    {
        const songInfo file = m_playlists.getNextReplayGainFile();
        // An empty entry means that the queue has nothing to measure, so the waiters are let go
        // before the pause.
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
        calcFileGain(m_cfg, path, m_seams);
    }

    playlistMgr& m_playlists;
    // Both references are used by the thread, so playlists and configuration must outlive the
    // join.
    const config& m_cfg;
    calcFileGainSeams m_seams;
    std::thread m_thread;
    std::mutex m_mutex; // a leaf: the kill flag's wake-up takes it
    std::condition_variable m_wake;
    bool m_stop = false;                                                   // m_mutex
    std::optional<std::chrono::steady_clock::time_point> m_headStartEnds; // m_mutex
    std::atomic<bool> m_headStartCut{false};
};

} // namespace

// ---- the run's head start ----

void runHeadStart::settle(replayGainHeadStart* calculator)
{
    {
        stackLock l(m_lock);
        // Never reset, not even by retire(): a wait that comes after the calculator has gone finds
        // the gate settled with no calculator and returns true at once.
        m_settled = true;
        m_calculator = calculator;
    }
    m_changed.notifyAll();
}

void runHeadStart::retire()
{
    stackLock l(m_lock);
    // Cleared before the wait, so no new caller can take the pointer while those still inside it
    // finish. Afterwards the calculator can be stopped and destroyed.
    m_calculator = nullptr;
    while (m_asking > 0) m_idle.wait(m_lock);
}

bool runHeadStart::settled()
{
    stackLock l(m_lock);
    return m_settled;
}

bool runHeadStart::waitForHeadStart(int ms)
{
    // One deadline covers both waits: of 1000 ms, 300 spent until the gate is settled leave 700
    // for the calculator.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    replayGainHeadStart* calculator = nullptr;
    {
        stackLock l(m_lock);
        while (!m_settled && !iskilled())
            if (!m_changed.waitUntil(m_lock, deadline)) break;
        if (!m_settled) return false;
        if (!m_calculator) return true;
        calculator = m_calculator;
        // Counted under the lock in which the pointer was read, so retire() cannot miss this
        // caller. The question itself is asked without the lock, which keeps settle() and other
        // waiters from being held up by it.
        ++m_asking;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const bool ahead = calculator->waitForHeadStart(static_cast<int>(std::max<int64_t>(left.count(), 0)));
    {
        stackLock l(m_lock);
        --m_asking;
    }
    m_idle.notify_all();
    return ahead;
}

std::unique_ptr<replayGainCalculator> makeReplayGainCalculator(playlistMgr& playlists, const config& cfg,
                                                               calcFileGainSeams seams)
{
    return std::make_unique<replayGainCalc>(playlists, cfg, std::move(seams));
}

namespace {

// Registered as the head start once it runs; taken back before it stops.
class calculatorComponent : public partComponent<replayGainCalculator> {
public:
    calculatorComponent(runParts& run, std::unique_ptr<replayGainCalculator> calculator)
        : partComponent(std::move(calculator), [&run](replayGainCalculator* c) { run.sources->headStart = c; }),
          m_gate(*run.headStart)
    {
    }
    void start() override
    {
        // Started first, so that the calculator has its time bound set before a held waiter can
        // reach it.
        partComponent::start();
        m_gate.settle(&part());
    }
    void stop() noexcept override
    {
        // The order matters: first no new user finds the calculator, then those still asking it
        // leave, and only then is it stopped.
        withdraw();
        m_gate.retire();
        partComponent::stop();
    }

private:
    runHeadStart& m_gate;
};

} // namespace

std::unique_ptr<runComponent> replayGainComponent(runParts& run, std::unique_ptr<replayGainCalculator> calculator)
{
    return std::make_unique<calculatorComponent>(run, std::move(calculator));
}

void releaseHeadStartWithoutCalculator(componentKind& row)
{
    row.stopped = [](runParts& run) {
        runHeadStart& headStart = *run.headStart;
        // The hook also runs after a calculator that did run has been stopped, and its retire()
        // has then dealt with the waiters. A calculator that never got as far as settling falls
        // through and frees them here.
        if (headStart.settled()) return; // settled by the calculator that ran
        if (run.playlists) run.playlists->clearWait();
        headStart.settle(nullptr);
    };
}

void registerReplayGainCalculator(componentKinds& kinds)
{
    componentKind row{"ReplayGain calculator", runPhase::measurement, {}, [](runParts& run) -> std::unique_ptr<runComponent> {
                          playlistMgr& playlists = requiredPart(run.playlists, "ReplayGain calculator", "the playlists");
                          return replayGainComponent(run, makeReplayGainCalculator(playlists, *run.options));
                      }};
    // The hook has to be in the row before the row is moved into the table.
    releaseHeadStartWithoutCalculator(row);
    kinds.add(std::move(row));
}
