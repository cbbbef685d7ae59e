#include "core/logelements.h"

#include "core/fileutil.h"
#include "core/stringutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace OVN_logger {

consoleLogger_element::consoleLogger_element(const uniString::utf8& name) : m_name(name) {}

consoleLogger_element::~consoleLogger_element()
{
    m_outFd = -1;
    m_errFd = -1;
}

void consoleLogger_element::log(const message& m)
{
    const uniString::utf8 line = formatLine(m);
    const int fd = m.getType() == message::MT_ERROR ? m_errFd : m_outFd;
    if (fd == -1 || ::write(fd, line.data(), line.size()) == -1)
        throw std::runtime_error("virtual void OVN_logger::consoleLogger_element::log(const OVN_logger::message&)"
                                 " Error writing to console");
}

fileLogger_element::fileOps fileLogger_element::systemFileOps()
{
    return {[](int fd, const void* data, size_t size) { return ::write(fd, data, size); },
            [](int fd, off_t size) { return ::ftruncate(fd, size); }};
}

int32_t fileLogger_element::wallClockMs()
{
    struct timeval tv {};
    ::gettimeofday(&tv, nullptr);
    const int64_t ms = static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    // Keeps the low 32 bits: the clock wraps, and rotationDue allows for it.
    return static_cast<int32_t>(static_cast<uint32_t>(ms));
}

fileLogger_element::fileLogger_element(const uniString::utf8& name, const uniString::utf8& path,
                                       int rotationIntervalMs, int backupCount, rotationClock_t clock, fileOps ops)
    : m_rotationInterval(rotationIntervalMs), m_backupCount(backupCount), m_path(path), m_name(name),
      m_clock(std::move(clock)), m_ops(std::move(ops))
{
    openFile();
    if (!m_fd.isOpen()) throw std::runtime_error("logger could not open file " + m_path.hideAsString() + openCause(false));
    rotateFile(); // a failure is reported with the first record
}

// A refused FIFO or device is named as such. ENXIO is a FIFO without a reader,
// which a non-blocking open for writing refuses before the type is checked.
std::string fileLogger_element::openCause(bool withError) const
{
    const bool notRegular = m_openError == EINVAL || m_openError == EISDIR || m_openError == ENXIO;
    if (notRegular) return ": " + fileUtil::openErrorText(EINVAL);
    return withError && m_openError != 0 ? ": " + std::generic_category().message(m_openError) : "";
}

fileLogger_element::~fileLogger_element() = default;

// The log folder may be shared (/tmp): a planted link must not redirect our
// writes, a FIFO must not block the open, and the mode stays under the
// process's own file-creation mask.
void fileLogger_element::openFile()
{
    m_fd = fdOwner(fileUtil::openRegularFileForAppend(m_path, O_NOFOLLOW, 0660));
    m_openError = m_fd ? 0 : errno;
}

// Only the file name's suffix counts: "dir.d/log" has none.
uniString::utf8 fileLogger_element::backupName(const uniString::utf8& path, int i)
{
    const uniString::utf8 folder = fileUtil::onlyPath(path);
    const uniString::utf8 name = fileUtil::stripPath(path);
    return folder + fileUtil::stripSuffix(name) + "_" + std::to_string(i) + "." + fileUtil::getSuffix(name);
}

// A missing backup is normal; any other failure is kept for the next report.
void fileLogger_element::shiftBackups()
{
    for (int i = m_backupCount; i >= 1; --i) {
        const std::string to = backupName(m_path, i).hideAsString();
        const std::string from = (i == 1 ? m_path : backupName(m_path, i - 1)).hideAsString();
        if (std::remove(to.c_str()) != 0 && errno != ENOENT) noteRotationFailure("remove " + to, errno);
        // ENOENT also comes when the folder of `to` is missing: only a missing `from` is normal.
        if (std::rename(from.c_str(), to.c_str()) != 0) {
            const int error = errno;
            if (error != ENOENT || fileUtil::fileExists(from))
                noteRotationFailure("rename " + from + " to " + to, error);
        }
    }
}

void fileLogger_element::noteRotationFailure(const std::string& what, int error)
{
    if (m_rotationFailure.empty())
        m_rotationFailure = "[LOGGER] Log file rotation failed: cannot " + what + ": " +
                            std::generic_category().message(error);
}

// Also without an open file (a reopen failed earlier): the folder may be back.
void fileLogger_element::rotateFile()
{
    m_lastRotation = m_clock();
    m_fd.close();
    shiftBackups();
    openFile();
}

void fileLogger_element::reportRotationFailure()
{
    if (m_rotationFailure.empty()) return;
    throw std::runtime_error(std::exchange(m_rotationFailure, std::string()));
}

void fileLogger_element::rotate()
{
    rotateFile();
    reportRotationFailure();
}

bool fileLogger_element::rotationDue(int32_t now) const
{
    if (now < m_lastRotation) return true;
    const auto elapsed = static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(m_lastRotation));
    return elapsed > m_rotationInterval;
}

int fileLogger_element::writeAll(const std::string& data)
{
    for (size_t done = 0; done < data.size();) {
        const ssize_t n = m_ops.write(m_fd.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0 ? ENOSPC : errno;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// A full disk takes part of a line: the part is cut off again, so the file
// never holds half a record that the next one would be glued to.
int fileLogger_element::writeLine(const uniString::utf8& line)
{
    std::string data = m_endsInsideLine ? stringUtil::eol() : std::string();
    data.append(line.begin(), line.end());
    struct stat before {};
    const bool sized = ::fstat(m_fd.get(), &before) == 0;
    const int error = writeAll(data);
    if (error == 0) {
        m_endsInsideLine = false;
    } else {
        struct stat after {};
        const bool grew = ::fstat(m_fd.get(), &after) != 0 || !sized || after.st_size != before.st_size;
        if (grew && (!sized || m_ops.truncate(m_fd.get(), before.st_size) != 0)) m_endsInsideLine = true;
    }
    return error;
}

// The record is written first: the logger then sends the rotation failure to
// every element as an error record of its own.
void fileLogger_element::log(const message& m)
{
    if (rotationDue(m_clock())) rotateFile();
    if (!m_fd.isOpen()) openFile();
    const std::string head = "virtual void OVN_logger::fileLogger_element::log(const OVN_logger::message&)"
                             " Error writing to log file " +
                             m_path.hideAsString();
    if (!m_fd.isOpen()) throw std::runtime_error(head + openCause(true));
    if (const int error = writeLine(formatLine(m)); error != 0)
        throw std::runtime_error(head + ": " + std::generic_category().message(error));
    reportRotationFailure();
}

} // namespace OVN_logger
