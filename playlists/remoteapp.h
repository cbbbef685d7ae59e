#pragma once
// Remote-application playlist entries ("#!command"): the command runs through
// /bin/sh with its standard output on a pipe and no other descriptor of the
// daemon but standard input and error, within a time limit and a bound
// on its output. Stateless and thread-safe; it takes no lock, so the caller
// must hold none that others need while it runs.

#include "core/unistring.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

struct remoteAppLimits {
    std::chrono::milliseconds timeout{30000};
    size_t maxOutputBytes = 65536;
};

// Runs the command and returns all it wrote to standard output: the output
// ends when the pipe closes or the shell has ended, so a background child that
// keeps the pipe open is not waited for (nor killed). A command still running
// at the time limit, or writing more than the bound, is killed with its process
// group and reaped. Throws std::runtime_error:
// "popen() failed [cmd]" (cannot start), "runRemoteApp ferror() indicated a
// failure [cmd]" (read error), "runRemoteApp timed out after N ms [cmd]",
// "runRemoteApp output exceeds N bytes [cmd]", "runRemoteApp pclose()
// indicated a failure (-1) [cmd]" (wait failed), "runRemoteApp WEXITSTATUS()
// == N [cmd]" and "runRemoteApp WIFEXITED() indicated a failure [cmd]".
uniString::utf8 runRemoteApp(const uniString::utf8& command, const remoteAppLimits& limits);

// The lines of a command's output: split at LF, white space stripped, empty lines dropped.
std::vector<uniString::utf8> remoteAppLines(const uniString::utf8& output);

// What one run gave: the output lines, or the failure text.
struct remoteAppResult {
    bool failed = false;
    uniString::utf8 error;
    std::vector<uniString::utf8> lines;
};
