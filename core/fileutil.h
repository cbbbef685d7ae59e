#pragma once
// Path splitting and small file-system helpers. Paths are byte strings passed to
// the POSIX calls unchanged. Every function is reentrant and keeps no state.

#include "core/unistring.h"

#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace fileUtil {

// The splitting functions know nothing of the file system: the suffix search
// does not stop at a directory ("music.old/track" has the suffix "old/track").

// Text after the last occurrence of separator; empty when it does not occur.
template <typename S> S getSuffix(const S& path, const std::type_identity_t<S>& separator)
{
    const auto pos = path.rfind(separator);
    if (pos == S::npos) return S();
    return S(path.substr(pos + 1));
}
template <typename S> S getSuffix(const S& path) { return getSuffix(path, S(".")); }

// Text before the last occurrence of separator; the whole path when it does not occur.
template <typename S> S stripSuffix(const S& path, const std::type_identity_t<S>& separator)
{
    const auto pos = path.rfind(separator);
    if (pos == S::npos) return path;
    return S(path.substr(0, pos));
}
template <typename S> S stripSuffix(const S& path) { return stripSuffix(path, S(".")); }

// Text after the last character that is one of separators; empty when the path ends with one.
template <typename S> S stripPath(const S& path, const std::type_identity_t<S>& separators)
{
    const auto pos = path.find_last_of(separators);
    if (pos == S::npos) return path;
    return S(path.substr(pos + 1));
}
template <typename S> S stripPath(const S& path) { return stripPath(path, S("/")); }

// Text up to and including the last separator character; empty when none occurs.
template <typename S> S onlyPath(const S& path, const std::type_identity_t<S>& separators)
{
    const auto pos = path.find_last_of(separators);
    if (pos == S::npos) return S();
    return S(path.substr(0, pos + 1));
}
template <typename S> S onlyPath(const S& path) { return onlyPath(path, S("/")); }

// Replaces every backslash with "/" in place; true when at least one was replaced.
bool convertPathSeparators(uniString::utf8& path);

// stat() succeeds (directories included); any failure is false.
bool fileExists(const uniString::utf8& path);
bool fileExists(const std::string& path);
// Low 32 bits of the size from stat(); 0 when stat() fails.
unsigned long fileSize(const uniString::utf8& path);
// unlink(); the result is not reported.
void unlink(const uniString::utf8& path);

// fopen() with the mode; null on failure with errno set. The caller owns the
// handle: wrap it in a filePtr at once (or use openFile).
FILE* fopen(const uniString::utf8& path, const char* mode);

struct fileCloser {
    void operator()(FILE* f) const noexcept { if (f) std::fclose(f); }
};
using filePtr = std::unique_ptr<FILE, fileCloser>;
// fopen() into an owner; empty on failure with errno set.
filePtr openFile(const uniString::utf8& path, const char* mode);

// Opens a file the daemon reads (configuration, include, playlist, calendar,
// song) without ever blocking: O_NONBLOCK for the open, cleared again once the
// file is known to be a regular file, and close-on-exec. Anything else (a FIFO,
// a device, a folder) is refused with errno EINVAL or EISDIR; empty with errno
// set on every failure.
filePtr openRegularFile(const uniString::utf8& path);
// The same check for a file that is written (the log): O_WRONLY|O_CREAT|O_APPEND
// plus extraFlags, with mode for a new file. Returns the descriptor or -1 with errno.
int openRegularFileForAppend(const uniString::utf8& path, int extraFlags, unsigned mode);
// The text of a refusal by the two functions above: "is not a regular file" for
// EINVAL and EISDIR, strerror otherwise.
std::string openErrorText(int error);

// A stream of its own on the same open file (dup with close-on-exec), rewound to
// the start; the two share the file position. Throws std::system_error naming who.
filePtr duplicateFile(FILE* file, const char* who);

// glob() with GLOB_NOSORT only: paths come in the file system's order.
bool fileExists_glob(const std::string& pattern);
bool fileExists_glob(const uniString::utf8& pattern);
// Relative patterns are taken from the working directory and every match then
// starts with "./". No match, an error or an empty pattern give an empty list.
std::vector<std::string> directoryListing(const std::string& pattern);
std::vector<std::string> directoryListing(const uniString::utf8& pattern);

// The working directory with a trailing "/". Throws std::runtime_error.
std::string getCurrentWorkingDirectory();
// The whole content of the file. Throws std::runtime_error when the name is
// empty or the file cannot be opened.
std::string readFileIntoString(const std::string& fileName);

} // namespace fileUtil
