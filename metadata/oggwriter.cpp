/*
 * Rewrites an Ogg Vorbis file with a new gain comment by way of the vcedit functions. The stream
 * is opened and its comment list changed in memory, then vcedit_write puts the result into the
 * temporary file, which takes the place of the original in the last step.
 */
#include "metadata/oggwriter.h"

#include "core/clib/vorbis/commentedit.h"
#include "core/fileutil.h"
#include "metadata/flacwriter.h"
#include "metadata/writertemp.h"

#include <memory>
#include <stdexcept>

namespace {
struct stateDeleter {
    void operator()(vcedit_state* s) const { vcedit_clear(s); }
};
std::string errorText(vcedit_state* s)
{
    // A std::string must not be built from a null pointer, so a missing message becomes an empty
    // text.
    const char* e = vcedit_error(s);
    return e ? e : "";
}
} // namespace

void OGG_addReplayGain(const uniString::utf8& path, const std::string& gain)
{
    static const char who[] = "OGG_addReplayGain";
    const std::string name = path.hideAsString();
    fileUtil::filePtr in = fileUtil::openFile(path, "rb");
    if (!in) throw std::runtime_error(std::string(who) + " Could not open file " + name);
    writerTemporary out(who, path, "_cvm_tmp_");
    // Declared after in and out, the state is released before both of them when an exception
    // unwinds.
    std::unique_ptr<vcedit_state, stateDeleter> state(vcedit_new_state());
    if (!state) throw std::bad_alloc();
    if (vcedit_open(state.get(), in.get()) < 0)
        throw std::runtime_error(std::string(who) + " vcedit_open() " + errorText(state.get()));
    std::vector<std::string>* comments = vcedit_comments(state.get());
    if (!comments) throw std::runtime_error(std::string(who) + " No Vorbis comments found");
    // An old value would stand first, and readers take the first.
    vcedit_remove_comments(*comments, replayGainTrackGainName);
    comments->push_back(std::string(replayGainTrackGainName) + "=" + gain);
    if (vcedit_write(state.get(), out.file()) < 0)
        throw std::runtime_error(std::string(who) + " vcedit_write() " + errorText(state.get()));
    in.reset();
    out.replaceTarget();
}
