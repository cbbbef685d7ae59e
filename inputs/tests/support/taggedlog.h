#pragma once
// Test support: like logCapture, records posted while it lives stay in the
// queue of a logger that never runs; each is read back with the outside
// source and peer it names, so a test sees whether the log limit applies.

#include "core/logger.h"

#include <string>
#include <vector>

class taggedLogCapture {
public:
    struct record {
        char type = 0;
        std::string text;
        OVN_logger::origin from;

        // "W text", as logCapture::records() gives it.
        std::string typed() const { return std::string(1, type) + " " + text; }
    };

    taggedLogCapture() { globalLogger = &m_logger; }
    ~taggedLogCapture() { globalLogger = nullptr; }
    taggedLogCapture(const taggedLogCapture&) = delete;
    taggedLogCapture& operator=(const taggedLogCapture&) = delete;

    // Everything posted since the last call, in posting order.
    std::vector<record> take()
    {
        std::vector<record> all;
        OVN_logger::message m;
        while (m_logger.queue().tryGet(m)) {
            const auto it = m.getFields().find(uniString::utf8("msg"));
            all.push_back({m.typeAsChar(), it == m.getFields().end() ? std::string() : it->second.hideAsString(),
                           m.getOrigin()});
        }
        return all;
    }
    // The same, as logCapture::records() gives them.
    std::vector<std::string> records()
    {
        std::vector<std::string> out;
        for (const record& r : take()) out.push_back(r.typed());
        return out;
    }

private:
    OVN_logger::loggerThread_t m_logger;
};
