#pragma once
// The console and the rotating log-file outputs. Once installed, each is used
// only by the logger thread; construction and destruction happen while that
// thread does not run.

#include "core/fdowner.h"
#include "core/logger.h"
#include "core/unistring.h"

#include <cstdint>
#include <functional>

namespace OVN_logger {

// Error records to standard error, every other record to standard output,
// one write() per line.
class consoleLogger_element : public logger_element<message> {
public:
    explicit consoleLogger_element(const uniString::utf8& name);
    ~consoleLogger_element() override;

    void install() override {}
    // Throws std::runtime_error when the write fails.
    void log(const message& m) override;
    void uninstall() override {}

private:
    int m_outFd = 1;
    int m_errFd = 2;
    uniString::utf8 m_name;
};

// Appends lines to the log file and rotates it with numbered backups: at
// construction, when a record comes more than the interval after the last
// rotation (or the clock went back), and on a rotate record.
class fileLogger_element : public logger_element<message> {
public:
    // Milliseconds on a 32-bit clock that wraps about every 49.7 days.
    using rotationClock_t = std::function<int32_t()>;
    // The wall clock (gettimeofday) in milliseconds, truncated to 32 bits.
    static int32_t wallClockMs();

    // Opens the file and rotates it at once. Throws std::runtime_error
    // "logger could not open file <path>". The process's file-creation mask is
    // left alone and a symbolic link at the path is not followed.
    fileLogger_element(const uniString::utf8& name, const uniString::utf8& path, int rotationIntervalMs,
                       int backupCount, rotationClock_t clock = wallClockMs);
    ~fileLogger_element() override;

    void install() override {}
    // Rotates when due, then writes. Without an open file it first tries to
    // open it again. Throws std::runtime_error when the line is not written.
    void log(const message& m) override;
    void uninstall() override {}
    // Never throws; a failed reopen leaves the element without a file until
    // the next record or rotation opens it.
    void rotate() override;

    bool hasFile() const { return m_fd.isOpen(); }
    // stripSuffix(path) + "_" + i + "." + getSuffix(path)
    static uniString::utf8 backupName(const uniString::utf8& path, int i);

private:
    bool rotationDue(int32_t now) const;
    void shiftBackups() const;
    void openFile();

    fdOwner m_fd;
    int32_t m_lastRotation = 0;
    int m_rotationInterval;
    int m_backupCount;
    uniString::utf8 m_path;
    uniString::utf8 m_name;
    rotationClock_t m_clock;
};

} // namespace OVN_logger
