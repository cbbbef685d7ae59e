#pragma once
// The console and the rotating log-file outputs. Once installed, each is used
// only by the logger thread; construction and destruction happen while that
// thread does not run.

#include "core/fdowner.h"
#include "core/logger.h"
#include "core/unistring.h"

#include <cstdint>
#include <functional>
#include <string>

#include <sys/types.h>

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
    // The calls that put lines into the file, as write(2) and ftruncate(2);
    // a test makes them fail.
    struct fileOps {
        std::function<ssize_t(int fd, const void* data, size_t size)> write;
        std::function<int(int fd, off_t size)> truncate;
    };
    static fileOps systemFileOps();
    // The wall clock (gettimeofday) in milliseconds, truncated to 32 bits.
    static int32_t wallClockMs();

    // Opens the file and rotates it at once. Throws std::runtime_error
    // "logger could not open file <path>" (with ": is not a regular file" for a
    // FIFO, device or folder). The process's file-creation mask is left alone, a
    // symbolic link at the path is not followed and the open never blocks.
    fileLogger_element(const uniString::utf8& name, const uniString::utf8& path, int rotationIntervalMs,
                       int backupCount, rotationClock_t clock = wallClockMs, fileOps ops = systemFileOps());
    ~fileLogger_element() override;

    void install() override {}
    // Rotates when due, then writes. Without an open file it first tries to
    // open it again. A line is written whole or not at all (a full disk): what
    // a short write left is cut off again, and should that fail too the next
    // line that is written starts on a line of its own. Throws
    // std::runtime_error naming the cause when the line is not written, and
    // after writing it when a rotation since the last record could not remove
    // or rename a file (the text names it).
    void log(const message& m) override;
    void uninstall() override {}
    // A failed reopen leaves the element without a file until the next record or
    // rotation opens it. Throws std::runtime_error, once the new file is open,
    // when a backup could not be removed or renamed (a missing one is normal).
    void rotate() override;

    bool hasFile() const { return m_fd.isOpen(); }
    // folder + stripSuffix(name) + "_" + i + "." + getSuffix(name), the suffix
    // taken from the file name alone.
    static uniString::utf8 backupName(const uniString::utf8& path, int i);

private:
    bool rotationDue(int32_t now) const;
    void rotateFile();
    void shiftBackups();
    void noteRotationFailure(const std::string& what, int error);
    void reportRotationFailure();
    void openFile();
    // withError: also the errno text of any other failure.
    std::string openCause(bool withError) const;
    // 0 when the whole of data went into the file, else the errno.
    int writeAll(const std::string& data);
    int writeLine(const uniString::utf8& line);

    fdOwner m_fd;
    int m_openError = 0;            // errno of the last failed open
    bool m_endsInsideLine = false;  // a cut line could not be taken back
    std::string m_rotationFailure; // not yet reported; the first failure of a rotation
    int32_t m_lastRotation = 0;
    int m_rotationInterval;
    int m_backupCount;
    uniString::utf8 m_path;
    uniString::utf8 m_name;
    rotationClock_t m_clock;
    fileOps m_ops;
};

} // namespace OVN_logger
