#pragma once
// Test support for the broadcast tests: a run of scaled time with a stall
// manager and captured log, an encoder whose buffer the test fills, and tags.

#include "broadcast/broadcaster.h"
#include "config/config.h"
#include "core/runflag.h"
#include "core/tests/support/logcapture.h"
#include "audio/encoders/encoder.h"
#include "metadata/metadata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// Waits (in real time) until pred() holds, testing it every 10 ms.
template <typename Pred> bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Time runs `speed` times faster for the broadcast waits while it lives.
class broadcastRun {
public:
    explicit broadcastRun(int64_t speed = 1)
    {
        setkill(false);
        clockMultiplier = speed;
        gConfig.clearAll();
    }
    ~broadcastRun()
    {
        clockMultiplier = 1;
        setkill(false);
        gConfig.clearAll();
    }
    broadcastRun(const broadcastRun&) = delete;
    broadcastRun& operator=(const broadcastRun&) = delete;

    std::vector<std::string> logTexts()
    {
        std::vector<std::string> now = log.texts();
        seen.insert(seen.end(), now.begin(), now.end());
        return seen;
    }
    size_t countLog(const std::string& part)
    {
        const auto texts = logTexts();
        return static_cast<size_t>(std::count_if(
            texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; }));
    }

    logCapture log;
    broadcastStallManager stalls;

private:
    std::vector<std::string> seen;
};

// An endpoint encoder without a thread: the test fills its buffer.
class fakeEncoder : public abstractEncoder {
public:
    explicit fakeEncoder(int bitrate) : m_bitrate(bitrate) {}
    void start() override {}
    int join() override { return 0; }
    encoderBuffer& getBufferReference() override { return m_buffer; }
    int getBitrate() const override { return m_bitrate; }
    void setThreadName(const std::string& name) override { threadName = name; }
    // Writes n bytes of pattern(n); returns what fitted.
    unsigned int fill(unsigned int n)
    {
        const std::string bytes = pattern(n);
        return m_buffer.write(bytes.data(), n);
    }
    // Bytes counting 0 to 255 and over again.
    static std::string pattern(size_t n)
    {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i & 0xFF);
        return s;
    }

    std::string threadName;

private:
    encoderBuffer m_buffer;
    int m_bitrate;
};

// Tags of a playlist file.
inline metadata tags(const std::vector<std::pair<std::string, std::string>>& values)
{
    metadata m;
    for (const auto& [key, text] : values)
        m.insert(key, std::make_unique<textValue>(metadata::valueList{uniString::utf8(text)}));
    return m;
}

// One Corvane 1 endpoint.
inline config::endpointInfo_t corvaneEndpoint(const std::string& name, int port, int bitrate,
                                              const std::string& password = "secret",
                                              config::broadcastProtocol_t protocol = config::PROTO_CORVANE1)
{
    config::endpointInfo_t e;
    e.endpointName = name;
    e.encoderInfo.encoder = "mp3";
    e.encoderInfo.bitrate = bitrate;
    e.encoderInfo.samplerate = 44100;
    e.encoderInfo.channels = 2;
    e.networkInfo.protocol = protocol;
    e.networkInfo.server = "127.0.0.1";
    e.networkInfo.port = port;
    e.networkInfo.password = password;
    return e;
}
