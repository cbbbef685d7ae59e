#pragma once
// Test support: records posted while it lives stay in the queue of a logger
// that never runs, for the test to read back.

#include "core/logger.h"

#include <string>
#include <vector>

class logCapture {
public:
    logCapture() { globalLogger = &m_logger; }
    ~logCapture() { globalLogger = nullptr; }
    logCapture(const logCapture&) = delete;
    logCapture& operator=(const logCapture&) = delete;

    // The "msg" texts, in posting order; the queue is emptied.
    std::vector<std::string> texts() { return take(false); }
    // The same, each behind its type letter and a blank ("W text").
    std::vector<std::string> records() { return take(true); }

private:
    std::vector<std::string> take(bool withType)
    {
        std::vector<std::string> all;
        OVN_logger::message m;
        while (m_logger.queue().tryGet(m)) all.push_back((withType ? m.typeAsChar() + std::string(" ") : "") + text(m));
        return all;
    }
    static std::string text(const OVN_logger::message& m)
    {
        const auto it = m.getFields().find(uniString::utf8("msg"));
        return it == m.getFields().end() ? std::string() : it->second.hideAsString();
    }
    OVN_logger::loggerThread_t m_logger;
};
