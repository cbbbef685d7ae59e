/*
 * Runs the curl program through a shell, taking the body from its output and the headers from a
 * temporary file.
 */
#pragma once
// curl against the daemon under test: the status, head and body of its reply.

#include "core/tests/fixtures/subprocess.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

struct curlReply {
    int status = 0; // 0: no HTTP reply
    std::string head;
    std::string body;
};

inline curlReply curl(const std::string& arguments)
{
    char headFile[] = "/tmp/cvmixd-curl-XXXXXX";
    const int fd = ::mkstemp(headFile);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    // The shell parses the arguments, so the caller quotes a URL that holds & or spaces.
    const std::string cmd = "curl -sS --max-time 20 -D " + std::string(headFile) + " " + arguments + " 2>/dev/null";
    curlReply r;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.body.append(buf, n);
        ::pclose(p);
    }
    r.head = testproc::readFile(headFile);
    ::unlink(headFile);
    // In "HTTP/1.1 404 Not Found" the code starts at offset 9 and atoi stops at the space.
    if (r.head.size() > 12) r.status = std::atoi(r.head.c_str() + 9);
    return r;
}
