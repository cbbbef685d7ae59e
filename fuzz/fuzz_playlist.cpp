// Any bytes as a playlist file, in the line form or the PLS form: the reader
// never crashes, and the upload check finds a remote-application entry exactly
// when the reader would keep one, so an uploaded list can never run a command.
//
// Entries are expanded as wildcards against the file system: inputs that could
// name a pattern or a path outside the list's own folder (/proc/self/fd/) are
// left out, so every entry is one stat() there.

#include "core/tests/support/logcapture.h"
#include "playlists/playlistfile.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>

namespace {

// One memory file for the whole run, rewritten for every input.
int memoryFile()
{
    static const int fd = [] {
        const int f = ::memfd_create("fuzz_playlist", 0);
        if (f < 0) std::abort();
        return f;
    }();
    return fd;
}

void store(int fd, const std::string& bytes)
{
    if (::ftruncate(fd, 0) != 0) std::abort();
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
}

bool keptRemoteEntry(const std::deque<songInfo>& entries)
{
    for (const auto& e : entries)
        if (isRemoteAppEntry(e.filename())) return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static logCapture log; // keeps the records off the console
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const bool refused = holdsRemoteAppEntry(bytes);
    if (bytes.find_first_of("*?[/\\") == std::string::npos) {
        const int fd = memoryFile();
        store(fd, bytes);
        std::deque<songInfo> entries;
        readPlaylistFile(uniString::utf8("/proc/self/fd/" + std::to_string(fd)), entries);
        if (keptRemoteEntry(entries) != refused) __builtin_trap();
    }
    log.texts();
    return 0;
}
