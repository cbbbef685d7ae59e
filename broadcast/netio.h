#pragma once
// TCP client steps of the broadcast senders, on non-blocking sockets, each
// bounded in time and ended at once by the caller's wake signal. Remote
// failures throw netError; its text never holds anything the caller sent.

#include "broadcast/streamrate.h"
#include "broadcast/waits.h"
#include "core/socketops.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

// A failure of the connection or of the peer: the caller drops the connection.
class netError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

bool isDottedIPv4(const std::string& host);
// The dotted address of host (already dotted, or its first IPv4 address);
// empty when it cannot be resolved.
std::string resolveIPv4(const std::string& host);

// A new non-blocking IPv4 TCP socket; throws netError "Could not create socket".
socketOps::uniqueSocket makeClientSocket();

// Connects within timeout; false when stopped. Throws netError with the cause
// on refusal, any other failure or the time-out.
bool connectWithin(int fd, const std::string& address, int port, std::chrono::milliseconds timeout,
                   const wakeSignal& wake);

// Sends all n bytes, waiting (poll) while the socket cannot take more. false
// when stopped. Throws netError "Send timed out" when no byte could go out for
// stallTimeout, or with the cause on a socket error.
bool sendAllWithin(int fd, const char* data, size_t n, std::chrono::milliseconds stallTimeout, const wakeSignal& wake);
// The same; while the socket takes nothing, whileBlocked() runs at once and
// then once every step.
bool sendAllWithin(int fd, const char* data, size_t n, std::chrono::milliseconds stallTimeout, const wakeSignal& wake,
                   std::chrono::milliseconds step, const std::function<void()>& whileBlocked);

// Waits at most timeout for bytes and reads up to n of them: the count, 0 on
// time-out, -1 when stopped. Throws netError "Connection closed by peer" or
// with the cause on a socket error.
long recvWithin(int fd, char* out, size_t n, std::chrono::milliseconds timeout, const wakeSignal& wake);

// ---- send-queue bound
// The kernel's send queue of a stream socket holds megabytes unless bounded:
// minutes of audio that a server which stopped reading takes without a sign,
// and that its listeners stay behind by once it reads again. Bounded to about
// `seconds` of audio at rate (at least 8000 bit/s), a stuck server stops the
// sends within the sender's no-progress bound. Call before connecting; throws
// netError with the cause when the socket refuses it.
void boundSendQueue(int fd, const streamRate& rate, int seconds = 2);

// ---- unsent bytes on a socket

// Bytes written to a connected TCP socket that have not yet left it for the
// peer (SIOCOUTQ); 0 for a closed or unknown descriptor.
unsigned long unsentSocketBytes(int fd);
