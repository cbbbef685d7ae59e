#pragma once
// Fuzz support: log records go to a queue that is emptied after each input,
// not to the console. Each record's text must be free of control bytes other
// than TAB (outside text is escaped before it reaches the log).

#include "core/logger.h"

#include <cstdlib>

inline OVN_logger::loggerThread_t& quietLogger()
{
    static OVN_logger::loggerThread_t logger;
    globalLogger = &logger;
    return logger;
}

inline void drainQuietLog()
{
    OVN_logger::message m;
    while (quietLogger().queue().tryGet(m)) {
        for (const auto& [name, value] : m.getFields())
            for (const unsigned char c : value)
                if (c < 0x20 && c != '\t') __builtin_trap();
    }
}
