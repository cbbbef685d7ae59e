#pragma once
// Test support: options set for one test and put back when it ends.

#include "config/config.h"

#include <initializer_list>

// Sets options for one test and puts back what they were.
class configOverride {
public:
    configOverride(std::initializer_list<config::optionChanges_t::value_type> changes)
        : configOverride(config::optionChanges_t(changes))
    {
    }
    explicit configOverride(const config::optionChanges_t& changes)
    {
        for (const auto& entry : changes) m_old[entry.first] = currentText(entry.first);
        gConfig.setOptions(changes.begin(), changes.end());
    }
    configOverride(const configOverride&) = delete;
    configOverride& operator=(const configOverride&) = delete;
    ~configOverride()
    {
        try {
            gConfig.setOptions(m_old.begin(), m_old.end());
        } catch (...) {
        }
        restartPending = false;
    }

private:
    static uniString::utf8 currentText(const uniString::utf8& key)
    {
        const char* name = reinterpret_cast<const char*>(key.c_str());
        const uniString::utf8 tag = gConfig.convertOptions(&name, &name + 1, valueOnly);
        return tag;
    }
    static uniString::utf8 valueOnly(const uniString::utf8&, const uniString::utf8& value) { return value; }

    config::optionChanges_t m_old;
};
