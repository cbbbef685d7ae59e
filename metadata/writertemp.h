#pragma once
// A tag writer's temporary file: made with mkostemp beside the file it will
// replace (never under a predictable name), and renamed over it once complete.
// Until then its destructor removes it. One thread; move-only by design.

#include "core/unistring.h"

#include <cstdio>
#include <string>

class writerTemporary {
public:
    // Creates "<target><tag>XXXXXX" in the target's folder, open "w+b".
    // Throws std::runtime_error "<who> could not open tmp file <template>: <cause>".
    writerTemporary(const char* who, const uniString::utf8& target, const char* tag);
    ~writerTemporary();
    writerTemporary(const writerTemporary&) = delete;
    writerTemporary& operator=(const writerTemporary&) = delete;

    FILE* file() const { return m_file; }
    const std::string& path() const { return m_path; }
    // Flushes, syncs, closes and renames the file over the target. Throws
    // std::runtime_error; the target is unchanged then.
    void replaceTarget();

private:
    std::string m_who;
    std::string m_target;
    std::string m_path;
    FILE* m_file = nullptr;
};

// Copies from the current position of in to its end into out; throws
// std::runtime_error "<who> I/O error reading|writing file <name>".
void copyRest(const char* who, FILE* in, const std::string& inName, FILE* out, const std::string& outName);
