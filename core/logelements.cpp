#include "core/logelements.h"

#include "core/fileutil.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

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

int32_t fileLogger_element::wallClockMs()
{
    struct timeval tv {};
    ::gettimeofday(&tv, nullptr);
    const int64_t ms = static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    // Keeps the low 32 bits: the clock wraps, and rotationDue allows for it.
    return static_cast<int32_t>(static_cast<uint32_t>(ms));
}

fileLogger_element::fileLogger_element(const uniString::utf8& name, const uniString::utf8& path,
                                       int rotationIntervalMs, int backupCount, rotationClock_t clock)
    : m_rotationInterval(rotationIntervalMs), m_backupCount(backupCount), m_path(path), m_name(name),
      m_clock(std::move(clock))
{
    openFile();
    if (!m_fd.isOpen()) throw std::runtime_error("logger could not open file " + m_path.hideAsString());
    rotate();
}

fileLogger_element::~fileLogger_element() = default;

// The log folder may be shared (/tmp): a planted link must not redirect our
// writes, and the mode stays under the process's own file-creation mask.
void fileLogger_element::openFile()
{
    m_fd = fdOwner(
        ::open(m_path.hideAsString().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660));
}

uniString::utf8 fileLogger_element::backupName(const uniString::utf8& path, int i)
{
    return fileUtil::stripSuffix(path) + "_" + std::to_string(i) + "." + fileUtil::getSuffix(path);
}

// Missing backups are normal, so failures here are ignored.
void fileLogger_element::shiftBackups() const
{
    for (int i = m_backupCount; i >= 1; --i) {
        const std::string to = backupName(m_path, i).hideAsString();
        const std::string from = (i == 1 ? m_path : backupName(m_path, i - 1)).hideAsString();
        (void)std::remove(to.c_str());
        (void)std::rename(from.c_str(), to.c_str());
    }
}

// Also without an open file (a reopen failed earlier): the folder may be back.
void fileLogger_element::rotate()
{
    m_lastRotation = m_clock();
    m_fd.close();
    shiftBackups();
    openFile();
}

bool fileLogger_element::rotationDue(int32_t now) const
{
    if (now < m_lastRotation) return true;
    const auto elapsed = static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(m_lastRotation));
    return elapsed > m_rotationInterval;
}

void fileLogger_element::log(const message& m)
{
    if (rotationDue(m_clock())) rotate();
    if (!m_fd.isOpen()) openFile();
    const uniString::utf8 line = formatLine(m);
    if (!m_fd.isOpen() || ::write(m_fd.get(), line.data(), line.size()) == -1)
        throw std::runtime_error("virtual void OVN_logger::fileLogger_element::log(const OVN_logger::message&)"
                                 " Error writing to log file " +
                                 m_path.hideAsString());
}

} // namespace OVN_logger
