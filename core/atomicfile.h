#pragma once
// Replacing a file so that a reader finds either the old text or the whole new
// one, never a part: the new text goes to a temporary file in the target's
// folder (which must therefore be writable), reaches the disk, and is renamed
// over the target. Reentrant; keeps no state.

#include "core/unistring.h"

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>
#include <system_error>

namespace atomicFile {

// A failed replacement. The text names the file or, when no temporary file
// could be made, the folder; code() holds the errno.
class error : public std::system_error {
public:
    enum step_t {
        TARGET,    // the target exists but is no regular file
        TEMPORARY, // the temporary file could not be made or prepared
        WRITE,     // writing or syncing the temporary file failed
        RENAME     // the temporary file could not replace the target
    };
    error(step_t step, int code, const std::string& what)
        : std::system_error(code, std::generic_category(), what), m_step(step)
    {
    }
    step_t step() const noexcept { return m_step; }

private:
    step_t m_step;
};

// The system calls that can fail, replaceable so that tests inject a fault.
struct systemCalls {
    std::function<int(char* nameTemplate)> makeTemporary; // mkostemp with O_CLOEXEC
    std::function<int(int fd, mode_t mode)> changeMode;   // fchmod
    std::function<int(int fd)> sync;                      // fsync, the file's and the folder's
    std::function<int(const char* from, const char* to)> rename;
    systemCalls();
};

// Writes the new text into the open temporary file; may throw.
using writer_t = std::function<void(FILE* file)>;

// Replaces the file at path (through a symbolic link, the file it names) with
// what write puts into the stream. An existing file keeps its mode and, where
// the process may, its owner; a new file gets mode 0600. Throws atomicFile::error,
// and passes on what write throws; after any failure the old file is as it was
// and the temporary file is gone. The folder entry is synced after the rename,
// on a best-effort basis.
void replace(const uniString::utf8& path, const writer_t& write, const systemCalls& calls = systemCalls());

} // namespace atomicFile
