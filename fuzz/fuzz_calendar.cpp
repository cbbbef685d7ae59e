// Any bytes as calendar.xml: loading and a calendar pass never crash, and the
// file written from the loaded events loads again completely and writes back
// the same text.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "core/tests/support/logcapture.h"
#include "playlists/calendarmgr.h"
#include "playlists/calendarswitch.h"

namespace {

class acceptEverything : public calendarSwitch {
public:
    bool activatePlaylist(int, const uniString::utf8&, bool, int, bool, long, time_t) override { return true; }
    void deactivatePlaylist(int) override {}
    bool enableDJ(const uniString::utf8&, bool) override { return true; }
    void disableDJ(const uniString::utf8&) override {}
    void enableRelay(const std::string&, int) override {}
    void disableRelay(const std::string&, int) override {}
};

time_t fixedClock() { return 1772438400; } // a Monday morning in March 2026

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static logCapture log; // keeps the records off the console
    static acceptEverything target;
    {
        calendarMgr mgr(target, fixedClock);
        mgr.loadCalendarText(std::string(reinterpret_cast<const char*>(data), size), "fuzz.xml");
        mgr.timeSlice();
        mgr.listEvents();
        const std::string written = mgr.calendarText();
        mgr.abortAllEvents();

        calendarMgr again(target, fixedClock);
        if (!again.loadCalendarText(written, "written.xml")) __builtin_trap();
        // Names may lose surrounding white space once; after that the text is stable.
        const std::string rewritten = again.calendarText();
        calendarMgr third(target, fixedClock);
        if (!third.loadCalendarText(rewritten, "rewritten.xml")) __builtin_trap();
        if (third.calendarText() != rewritten) __builtin_trap();
    }
    log.texts();
    return 0;
}
