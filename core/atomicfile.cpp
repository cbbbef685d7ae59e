#include "core/atomicfile.h"

#include "core/fdowner.h"
#include "core/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace atomicFile {

systemCalls::systemCalls()
    : makeTemporary([](char* nameTemplate) { return ::mkostemp(nameTemplate, O_CLOEXEC); }), changeMode(::fchmod),
      sync(::fsync), rename(::rename)
{
}

namespace {

// Symbolic-link hops followed for a link whose file does not exist yet.
constexpr int maxLinkHops = 40;

std::string realFolderPath(const std::string& path)
{
    const std::string folder = fileUtil::onlyPath(path);
    char resolved[PATH_MAX];
    if (!::realpath(folder.empty() ? "." : folder.c_str(), resolved)) return path;
    std::string real(resolved);
    if (!real.ends_with('/')) real += '/';
    return real + fileUtil::stripPath(path);
}

// The file that path names in the end, so that a link stays a link. A file
// that does not exist yet gets its folder's real path.
std::string resolve(std::string path)
{
    char buffer[PATH_MAX];
    for (int hop = 0; hop < maxLinkHops; ++hop) {
        if (::realpath(path.c_str(), buffer)) return buffer;
        const ssize_t n = ::readlink(path.c_str(), buffer, sizeof(buffer) - 1);
        if (n < 0) break;
        const std::string to(buffer, static_cast<size_t>(n));
        path = to.starts_with('/') ? to : fileUtil::onlyPath(path) + to;
    }
    return realFolderPath(path);
}

[[noreturn]] void fail(error::step_t step, int code, const std::string& text) { throw error(step, code, text); }

// The temporary file beside the target; removed unless it replaced it.
class temporaryFile {
public:
    temporaryFile(const std::string& target, const systemCalls& calls);
    ~temporaryFile()
    {
        m_file.reset();
        if (!m_renamed) ::unlink(m_name.c_str());
    }
    temporaryFile(const temporaryFile&) = delete;
    temporaryFile& operator=(const temporaryFile&) = delete;

    FILE* stream() const { return m_file.get(); }
    void takeModeAndOwner(const struct stat& old);
    void commit(const std::string& target);

private:
    const systemCalls& m_calls;
    std::string m_name;
    fileUtil::filePtr m_file;
    bool m_renamed = false;
};

temporaryFile::temporaryFile(const std::string& target, const systemCalls& calls) : m_calls(calls)
{
    const std::string folder = fileUtil::onlyPath(target);
    m_name = folder + "." + fileUtil::stripPath(target).substr(0, 200) + ".XXXXXX";
    fdOwner fd(m_calls.makeTemporary(m_name.data()));
    if (!fd)
        fail(error::TEMPORARY, errno,
             "cannot make a temporary file in the folder " + (folder.empty() ? std::string("./") : folder) +
                 " (the folder must be writable)");
    m_file.reset(::fdopen(fd.get(), "wb"));
    if (!m_file) {
        // No destructor runs for an object whose constructor throws.
        const int code = errno;
        ::unlink(m_name.c_str());
        fail(error::TEMPORARY, code, "cannot open the temporary file " + m_name);
    }
    fd.release();
}

void temporaryFile::takeModeAndOwner(const struct stat& old)
{
    const int fd = ::fileno(m_file.get());
    // Only root may give a file away; a group the process is in also works.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) (void)::fchown(fd, old.st_uid, old.st_gid);
    if (m_calls.changeMode(fd, old.st_mode & 07777) != 0)
        fail(error::TEMPORARY, errno, "cannot set the mode of the temporary file " + m_name);
}

void syncFolder(const std::string& target, const systemCalls& calls)
{
    const std::string folder = fileUtil::onlyPath(target);
    const fdOwner fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) (void)calls.sync(fd.get());
}

void temporaryFile::commit(const std::string& target)
{
    const std::string writeError = "cannot write the temporary file " + m_name;
    if (std::fflush(m_file.get()) != 0) fail(error::WRITE, errno, writeError);
    if (m_calls.sync(::fileno(m_file.get())) != 0) fail(error::WRITE, errno, writeError);
    if (std::fclose(m_file.release()) != 0) fail(error::WRITE, errno, writeError);
    if (m_calls.rename(m_name.c_str(), target.c_str()) != 0)
        fail(error::RENAME, errno, "cannot rename the temporary file " + m_name + " over " + target);
    m_renamed = true;
    // The new text is in place; a lost folder entry after a crash is all this guards against.
    syncFolder(target, m_calls);
}

} // namespace

void replace(const uniString::utf8& path, const writer_t& write, const systemCalls& calls)
{
    const std::string target = resolve(path.hideAsString());
    struct stat old {};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    if (exists && !S_ISREG(old.st_mode))
        fail(error::TARGET, S_ISDIR(old.st_mode) ? EISDIR : EINVAL, target + " is not a regular file");
    temporaryFile temporary(target, calls);
    if (exists) temporary.takeModeAndOwner(old);
    write(temporary.stream());
    temporary.commit(target);
}

} // namespace atomicFile
