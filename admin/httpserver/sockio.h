#pragma once
// The non-blocking socket steps that the HTTP server and client share. They
// work for any descriptor number.

#include <cstddef>
#include <string>

// A socket call's errno that only means "not now" (EAGAIN, EWOULDBLOCK,
// EINPROGRESS, EINTR).
bool socketWouldBlock(int code) noexcept;

// Marks a descriptor close-on-exec so that children (remote playlist
// applications) do not hold the daemon's sockets. Returns fcntl's result.
int setCloseOnExec(int fd) noexcept;

// Asks the kernel for a send buffer of about bytes (it doubles the value for
// its own bookkeeping); false when it refuses.
bool limitSendBuffer(int fd, int bytes) noexcept;
// Whether the kernel's send buffer has no room now (asked without waiting);
// false also for a socket that has failed or been shut, which a read tells.
bool sendBufferFull(int fd) noexcept;

// What one receive came to; nothing there yet is neither ended nor failed.
struct received {
    size_t bytes = 0;
    bool ended = false;  // the peer closed its side
    bool failed = false; // with the errno in error
    int error = 0;
};
// One recv of at most 32 KiB, appended to buffer.
received recvInto(int fd, std::string& buffer);

// One send of what is left of text after sent, which it moves on; true once
// all of text has gone. Throws std::runtime_error with the system's text of
// the failure, or "Impossible socket send() error".
bool sendRemainder(int fd, const std::string& text, size_t& sent);

// A Content-Length (base 10) or chunk size (base 16): digits of the base
// only, no sign, blank or "0x", at least one. Throws std::runtime_error with
// badText for anything else and with tooLargeText above max, so the value can
// neither overflow nor exceed the caller's bound.
size_t parseHttpLength(const std::string& text, int base, size_t max, const char* badText, const char* tooLargeText);

// The state of a non-blocking connect, asked without waiting: 1 still
// connecting, 2 connected, 0 failed with the cause in error.
int connectProgress(int fd, std::string& error);
