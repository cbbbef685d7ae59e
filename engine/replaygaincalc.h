#pragma once
// The ReplayGain calculator: a background thread, paced by a short pause
// after every decode step, that takes files from the playlist manager's
// ReplayGain queue, skips those whose tags hold a track gain, measures a
// temporary copy, tags the copy and puts it in the file's place through
// atomicFile::replace. A file that changed at any time before the rename is
// left alone; a failed file is logged and left untouched. It is the head start
// the decode thread waits for, and that head start ends within
// replayGainHeadStartBound of its start whatever the calculator is doing.

#include "config/config.h"
#include "core/atomicfile.h"
#include "core/unistring.h"
#include "core/sync.h"
#include "engine/componentapi.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class playlistMgr;
class replayGainAnalysis;

// The value text written into a tag: the gain as a float prints, then " db".
std::string replayGainValueText(float gain);

// The longest the air waits for the calculator's head start, from its start.
inline constexpr std::chrono::seconds replayGainHeadStartBound{2};

// Where calcFileGain's caller steps in: the calculator's own stop and pacing,
// and for tests a hook in each step and the system calls of the replacing.
struct calcFileGainSeams {
    std::function<void()> duringCopy;    // after the first part of the file is copied
    std::function<void()> duringMeasure; // after the first decode step
    std::function<void()> beforeReplace; // the copy measured and tagged
    atomicFile::systemCalls replaceCalls;
    // After every decode step; by default a 1 ms pause. Returns true to stop
    // the measuring (the kill flag stops it in any case).
    std::function<bool()> pace;
    // The analysis for the file's rate; by default replayGainAnalysis::create.
    std::function<std::unique_ptr<replayGainAnalysis>(int sampleRate)> makeAnalysis;
};

// Measures path through a temporary copy in cfg's replaygaintmpdir and, unless
// replaygaindontwrite is set, writes the gain into the file's tag. Returns the
// gain. A format that takes no tag (WAV) is measured and left as it is, inode
// and all. Throws std::runtime_error, also when a block's loudness is not
// finite (no gain is written then); the file is then as it was. A file that
// changed in any way (size, modification or change time, inode, device) since
// the copy began is not replaced: it is compared last just before the rename.
float calcFileGain(const config& cfg, const uniString::utf8& path, const calcFileGainSeams& seams = {});

// true when the file's tags hold a track gain. Throws std::runtime_error when
// it has no decoder or cannot be read.
bool fileHasReplayGain(const uniString::utf8& path);

// The temporary files that a killed run of the calculator can leave: in the
// folder of cfg's replaygaintmpdir those named after its template, and beside
// each of files those that its replacement makes (".<name>.XXXXXX"). Only
// regular files of this process's user are removed; links are not followed.
// Returns how many went.
int removeLeftTemporaries(const config& cfg, const std::vector<uniString::utf8>& files);

// seams reach every file's calcFileGain, with the calculator's own pace (a
// 1 ms pause that its stop cuts short); at its start the thread removes the
// temporaries left beside the queued files and in replaygaintmpdir.
std::unique_ptr<replayGainCalculator> makeReplayGainCalculator(playlistMgr& playlists, const config& cfg,
                                                               calcFileGainSeams seams = {});

// The head start the senders are handed. They are made before the ReplayGain
// calculator, so it holds them until the calculator starts (or the run starts
// none), then asks the calculator. Thread-safe.
class runHeadStart : public replayGainHeadStart {
public:
    // The calculator has started (null: there is none); it lasts until retire().
    void settle(replayGainHeadStart* calculator);
    // The calculator goes: returns once no wait asks it any more.
    void retire();
    // Whether settle() was called.
    bool settled();
    bool waitForHeadStart(int ms) override;

private:
    OVN_namespace::mutex m_lock;
    killableCondition m_changed;
    std::condition_variable_any m_idle;
    bool m_settled = false; // guarded by m_lock, as are the two below
    replayGainHeadStart* m_calculator = nullptr;
    int m_asking = 0;
};

// A calculator as the run holds it: registered as the head start while it
// exists, settling the run's head start once it runs and retiring it before
// it stops.
std::unique_ptr<runComponent> replayGainComponent(runParts& run, std::unique_ptr<replayGainCalculator> calculator);
// The hooks of a calculator's row: when its turn passes without a calculator,
// nothing measures, and whoever waits for the head start waits no longer.
void releaseHeadStartWithoutCalculator(componentKind& row);
// The row "ReplayGain calculator".
void registerReplayGainCalculator(componentKinds& kinds);
