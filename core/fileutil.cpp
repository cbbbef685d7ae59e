/*
 * Wraps POSIX and stdio file calls for paths held as utf8 or plain strings. The openers for
 * regular files share openChecked, which tests the type on the open descriptor and holds it in an
 * fdOwner until the caller takes it over. Pattern lookups share globResult, which frees the match
 * list on every exit. Failures surface in three ways: errno with an empty result, an exception, or
 * a plain false, 0 or empty list.
 */
#include "core/fileutil.h"

#include "core/fdowner.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace fileUtil {

namespace {

std::string bytes(const uniString::utf8& s) { return s.hideAsString(); }

// Members initialise in declaration order, so g must stay before rc: it is zeroed, then filled by
// glob(). The other way round, the zeroing would wipe the matches. Copies are banned because two
// objects would free the same list.
struct globResult {
    glob_t g{};
    int rc;
    explicit globResult(const std::string& pattern) : rc(::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g)) {}
    ~globResult() { ::globfree(&g); }
    globResult(const globResult&) = delete;
    globResult& operator=(const globResult&) = delete;
};

bool isAnchored(const std::string& p)
{
    return p.starts_with("\\\\") || p.starts_with("/") || p.starts_with("./") || p.starts_with("../");
}

} // namespace

bool convertPathSeparators(uniString::utf8& path)
{
    if (path.empty()) return false;
    bool replaced = false;
    for (auto pos = path.find('\\'); pos != uniString::utf8::npos; pos = path.find('\\', pos + 1)) {
        path[pos] = '/';
        replaced = true;
    }
    return replaced;
}

bool fileExists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool fileExists(const uniString::utf8& path) { return fileExists(bytes(path)); }

unsigned long fileSize(const uniString::utf8& path)
{
    struct stat st {};
    if (::stat(bytes(path).c_str(), &st) != 0) return 0;
    // A file of 4294967301 bytes (4 GiB + 5) reports 5, and 0 can also mean an empty file.
    return static_cast<unsigned long>(static_cast<uint32_t>(st.st_size));
}

void unlink(const uniString::utf8& path) { (void)::unlink(bytes(path).c_str()); }

FILE* fopen(const uniString::utf8& path, const char* mode) { return std::fopen(bytes(path).c_str(), mode); }

filePtr openFile(const uniString::utf8& path, const char* mode) { return filePtr(fileUtil::fopen(path, mode)); }

namespace {

// Refuses what is not a regular file and makes the descriptor blocking again.
bool keepRegular(int fd)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        // fstat() succeeded here, so errno must be set by hand for callers that report the
        // refusal.
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    // F_SETFL replaces the whole set of status flags, so the current ones are read first;
    // otherwise O_APPEND would be lost with O_NONBLOCK.
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

int openChecked(const uniString::utf8& path, int flags, unsigned mode)
{
    // With O_NONBLOCK, opening a FIFO for reading returns at once instead of waiting for a writer.
    // Checking the descriptor rather than the path means the file tested is the file used.
    fdOwner fd(::open(bytes(path).c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode));
    if (!fd) return -1;
    if (!keepRegular(fd.get())) {
        // Closing the descriptor may overwrite errno, so the reason for the refusal is saved
        // across it.
        const int error = errno;
        fd.reset();
        errno = error;
        return -1;
    }
    return fd.release();
}

} // namespace

filePtr openRegularFile(const uniString::utf8& path)
{
    fdOwner fd(openChecked(path, O_RDONLY, 0));
    if (!fd) return filePtr();
    filePtr file(::fdopen(fd.get(), "rb"));
    // fdopen() takes over the descriptor only on success. Without the release both owners would
    // close it; on failure fd still closes it.
    if (file) fd.release();
    return file;
}

int openRegularFileForAppend(const uniString::utf8& path, int extraFlags, unsigned mode)
{
    return openChecked(path, O_WRONLY | O_CREAT | O_APPEND | extraFlags, mode);
}

std::string openErrorText(int error)
{
    if (error == EINVAL || error == EISDIR) return "is not a regular file";
    return std::strerror(error);
}

filePtr duplicateFile(FILE* file, const char* who)
{
    if (!file) throw std::system_error(EBADF, std::generic_category(), std::string(who) + " null file");
    fdOwner fd(::fcntl(::fileno(file), F_DUPFD_CLOEXEC, 0));
    if (!fd) throw std::system_error(errno, std::generic_category(), std::string(who) + " dup() failed");
    filePtr copy(::fdopen(fd.get(), "rb"));
    if (!copy) throw std::system_error(errno, std::generic_category(), std::string(who) + " fdopen() failed");
    // From here copy alone owns the descriptor, so the throw below still closes it.
    fd.release();
    // The offset belongs to the shared open file, so this also moves the descriptor behind the
    // caller's stream.
    if (std::fseek(copy.get(), 0, SEEK_SET) != 0)
        throw std::system_error(errno, std::generic_category(), std::string(who) + " cannot rewind the file");
    return copy;
}

bool fileExists_glob(const std::string& pattern)
{
    const globResult r(pattern);
    // No match and a glob() error both give a nonzero code, hence false.
    return r.rc == 0;
}

bool fileExists_glob(const uniString::utf8& pattern) { return fileExists_glob(bytes(pattern)); }

std::vector<std::string> directoryListing(const std::string& pattern)
{
    std::vector<std::string> result;
    if (pattern.empty()) return result;
    const globResult r(isAnchored(pattern) ? pattern : "./" + pattern);
    if (r.rc != 0) return result;
    result.reserve(r.g.gl_pathc);
    for (size_t i = 0; i < r.g.gl_pathc; ++i) result.emplace_back(r.g.gl_pathv[i]);
    return result;
}

std::vector<std::string> directoryListing(const uniString::utf8& pattern) { return directoryListing(bytes(pattern)); }

std::string getCurrentWorkingDirectory()
{
    char buf[2048];
    // A path too long for the buffer makes getcwd() fail, which ends in the exception too.
    if (!::getcwd(buf, sizeof(buf) - 1)) throw std::runtime_error("Could not get current working directory");
    std::string dir(buf);
    // The root folder already ends in "/" and stays "/" rather than "//".
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
}

std::string readFileIntoString(const std::string& fileName)
{
    if (fileName.empty()) throw std::runtime_error("File name is empty");
    std::ifstream in(fileName, std::ios::binary);
    if (!in) throw std::runtime_error("Failed to open " + fileName);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace fileUtil
