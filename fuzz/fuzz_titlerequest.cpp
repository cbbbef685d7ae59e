// Any bytes as a DJ title update's query and as an HTTP date: an update is
// accepted only with the DJ's credentials, answers exactly its page, and
// what reaches the endpoints is well-formed UTF-8 without control bytes
// other than TAB, LF and CR.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "config/config.h"
#include "fuzz/support/quietlog.h"
#include "inputs/httpdate.h"
#include "inputs/titleupdate.h"

namespace {

class onAir : public djSourceProvider {
public:
    bool activeDJInfo(djMapInfo& record, std::string&, std::string&, int&) override
    {
        record = djMapInfo(1, "dj", "pw");
        return true;
    }
    void disallowTransition() override {}
    void allowTransition() override {}
};

class titles : public currentSourceProvider {
public:
    source_t which() override { return source_t::S_DJ("dj"); }
    void distributeMetadata(const metadataSink::metaEntry& entry, const source_t& source, bool) override
    {
        ++sent;
        if (source.djName() != "dj") __builtin_trap();
        entry.title.validate(false);
        for (unsigned char c : entry.title)
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') __builtin_trap();
    }
    void restoreLastMetadata(const source_t&, bool, bool) override {}
    int sent = 0;
};

} // namespace

// parseHttpDate tells of a bad date on standard output, as it must; a fuzz run
// would print that for almost every input (libFuzzer reports on standard error).
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!std::freopen("/dev/null", "w", stdout)) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    quietLogger();
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)parseHttpDate(text.c_str());
    onAir djs;
    titles sink;
    const djTitleUpdate update(&djs, &sink);
    for (const std::string& query : {text, "song=" + text + "&pass=dj:pw&mode=updinfo"}) {
        std::string body;
        const int result = update(query, "127.0.0.1", body);
        if (result == 1 && body != "<html><body>Title Updated</body></html>") __builtin_trap();
        if (result == 0 && !body.empty()) __builtin_trap();
    }
    // The second query ends with the credentials and the command, which win
    // over anything before them: it is always taken.
    if (sink.sent < 1) __builtin_trap();
    drainQuietLog();
    return 0;
}
