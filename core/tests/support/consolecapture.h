#pragma once
// Test support: standard output and error captured into pipes.

#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

// Standard output and error into pipes for the life of the object.
class consoleCapture {
public:
    consoleCapture()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        for (int i = 0; i < 2; ++i) {
            int p[2];
            if (::pipe(p) != 0) throw std::runtime_error("pipe");
            m_saved[i] = ::dup(i + 1);
            ::dup2(p[1], i + 1);
            ::close(p[1]);
            m_read[i] = p[0];
        }
    }
    ~consoleCapture() { finish(); }
    // Restores the console and returns what went to fd 1 and fd 2.
    std::pair<std::string, std::string> finish()
    {
        for (int i = 0; i < 2 && m_read[i] != -1; ++i) {
            ::dup2(m_saved[i], i + 1);
            ::close(m_saved[i]);
            char buf[4096];
            for (ssize_t n; (n = ::read(m_read[i], buf, sizeof(buf))) > 0;) m_out[i].append(buf, size_t(n));
            ::close(m_read[i]);
            m_read[i] = -1;
        }
        return {m_out[0], m_out[1]};
    }

private:
    int m_saved[2] = {-1, -1};
    int m_read[2] = {-1, -1};
    std::string m_out[2];
};
