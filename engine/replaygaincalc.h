#pragma once
// The ReplayGain calculator: a background thread at the lowest scheduling
// priority that takes files from the playlist manager's ReplayGain queue,
// skips those whose tags hold a track gain, measures a temporary copy, tags
// the copy and puts it in the file's place through atomicFile::replace. A
// file that changed while it was measured is left alone; a failed file is
// logged and left untouched. It is the head start the decode thread waits for.

#include "config/config.h"
#include "core/atomicfile.h"
#include "core/unistring.h"
#include "engine/components.h"

#include <functional>
#include <memory>
#include <string>

class playlistMgr;

// The value text written into a tag: the gain as a float prints, then " db".
std::string replayGainValueText(float gain);

// Where tests step into calcFileGain: once the copy is measured and tagged,
// before the file is compared with its state at the start; and the system
// calls of the replacing.
struct calcFileGainSeams {
    std::function<void()> beforeReplace;
    atomicFile::systemCalls replaceCalls;
};

// Measures path through a temporary copy in cfg's replaygaintmpdir and, unless
// replaygaindontwrite is set, writes the gain into the file's tag. Returns the
// gain. Throws std::runtime_error; the file is then as it was. A file whose
// size or modification time changed meanwhile is not replaced.
float calcFileGain(const config& cfg, const uniString::utf8& path, const calcFileGainSeams& seams = {});

// true when the file's tags hold a track gain. Throws std::runtime_error when
// it has no decoder or cannot be read.
bool fileHasReplayGain(const uniString::utf8& path);

std::unique_ptr<replayGainCalculator> makeReplayGainCalculator(playlistMgr& playlists, const config& cfg);

// Sets the replayGain factory of the engine's component table.
void registerReplayGainCalculator(serviceComponentFactories& factories);
