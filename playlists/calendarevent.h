#pragma once
// One calendar event: when it runs (dates, time of day, duration, time offset,
// repeat mask), what it switches (a playlist, a DJ account or a relay) and its
// activation bookkeeping. The constructors accept any text: what cannot be read
// leaves its flag false.
//
// Events have no lock. Only the main thread creates, changes and deletes them,
// and never while holding the calendar manager's lock (calendarmgr.h).

#include "core/unistring.h"

#include <ctime>
#include <optional>
#include <string>

class calendarSwitch;

class calendarEntry {
public:
    // Repeat mask: bit (1 << tm_wday) for each weekday, 128 for time periodic.
    static constexpr int timePeriodic = 128;

    // createdAt: the time of creation; a time-periodic event seeks its first
    // period boundary after it.
    calendarEntry(calendarSwitch& target, time_t createdAt, int id, const std::string& startDate,
                  const std::string& endDate, const std::string& startTime, const std::string& duration,
                  const std::string& timeOffset, const std::string& repeat);
    virtual ~calendarEntry() = default;
    calendarEntry(const calendarEntry&) = delete;
    calendarEntry& operator=(const calendarEntry&) = delete;

    // fileForm: the calendar.xml form; otherwise the admin form with <active> and <id>.
    uniString::utf8 asXML(bool fileForm) const;
    // One line describing every field, for the log.
    uniString::utf8 debugInfo() const;

    // One scheduler step at the pass's local time `now` (= nowTime). Returns
    // false when the event is to be removed. Never throws a std::exception: it
    // logs it and asks for removal.
    bool timeSlice(const tm& now, time_t nowTime);
    // Switches the object on; false, and nothing recorded, when it refused.
    bool activate(const tm& now, time_t nowTime, time_t windowStart);
    // Switches the object off, but only while the event is active: an inactive
    // event must not take away what another event switched on.
    void deactivate();

    int id() const { return m_id; }
    bool isActive() const { return m_active; }
    int activationCount() const { return m_activationCount; }
    time_t activationStart() const { return m_activationStart; }
    int repeat() const { return m_repeat; }
    long duration() const { return m_duration; }
    bool hasDuration() const { return m_hasDuration; }
    const tm& startDate() const { return m_startDate; }

    // Texts of calendar.xml and of the admin interface. The readers split at
    // their separator, drop empty fields and need exactly three; no range check.
    static bool tmFromTimeString(tm& t, const std::string& text);
    static bool tmFromDateString(tm& t, const std::string& text);
    static std::string time_tToString(long seconds); // HH:MM:SS, hours not wrapped
    static std::string tmTimeToString(const tm& t);  // HH:MM:SS
    static std::string tmDateToString(const tm& t);  // YYYY/MM/DD
    static std::string tmAsString(const tm& t);      // every field, for debug output
    // atoi, with out-of-range values held at the int limits.
    static int numberFromText(const std::string& text);

protected:
    calendarSwitch& target() const { return m_target; }
    // Names and URLs escaped so that calendar.xml gives them back unchanged.
    static uniString::utf8 escape(const uniString::utf8& text);

private:
    virtual const char* kind() const = 0;                    // "playlist", "dj" or "relay"
    virtual uniString::utf8 elementXML() const = 0;          // the kind's element line
    virtual uniString::utf8 kindDebugInfo() const = 0;       // put in front of the base text
    virtual bool switchOn(time_t nowTime) = 0;               // false: refused
    virtual void switchOff() = 0;

    uniString::utf8 calendarLineXML() const;
    bool deactivationCheck(const tm& now, time_t nowTime, bool debug);
    bool activationCheck(const tm& now, time_t nowTime, bool debug);
    bool onceCheck(const tm& now, time_t nowTime, bool debug);
    bool weekdayCheck(const tm& now, time_t nowTime, bool debug);
    int windowDaysBack() const;
    bool withinDates(const tm& day) const;
    void periodicCheck(const tm& now, time_t nowTime, bool debug);
    std::optional<time_t> nextBoundary(const tm& now);
    bool removalCheck(const tm& now, bool keep, bool debug) const;
    void debugLog(bool debug, const char* text) const;

    calendarSwitch& m_target;
    tm m_startDate{};     // date and start time of day; for time-periodic events the time is the period
    tm m_endDate{};
    long m_duration = 0;  // seconds
    tm m_timeOffset{};    // first period boundary of the day
    bool m_hasStartDate = false;
    bool m_hasEndDate = false;
    bool m_hasDuration = false;
    bool m_hasTimeOffset = false;
    int m_repeat = 0;
    int m_id;
    int m_activationCount = 0;
    time_t m_lastActivationTime = 0;
    tm m_lastActivation{}; // weekday events: the day of the window that ran last
    time_t m_activationStart = 0;
    // A period boundary at which switching on was refused: the next try waits
    // for the boundary after it, so a missing DJ or playlist is reported once per
    // boundary and not at every pass.
    time_t m_refusedBoundary = 0;
    bool m_active = false;
};

class calendarEntry_playlist : public calendarEntry {
public:
    // shuffle and loopAtEnd: "1" / "0"; anything else shuffles as the shuffle
    // option says at activation. An empty priority is 1.
    calendarEntry_playlist(calendarSwitch& target, time_t createdAt, int id, const std::string& startDate,
                           const std::string& endDate, const std::string& startTime, const std::string& duration,
                           const std::string& timeOffset, const std::string& repeat, const std::string& loopAtEnd,
                           const std::string& shuffle, const std::string& priority, const uniString::utf8& playlist);

    const uniString::utf8& playlist() const { return m_playlist; }

private:
    const char* kind() const override { return "playlist"; }
    uniString::utf8 elementXML() const override;
    uniString::utf8 kindDebugInfo() const override;
    bool switchOn(time_t nowTime) override;
    void switchOff() override;

    bool m_loopAtEnd;
    int m_shuffle; // 0 file order, 1 shuffled, 2 inherit
    int m_priority;
    uniString::utf8 m_playlist;
};

class calendarEntry_dj : public calendarEntry {
public:
    // archive: "1" / "0"; anything else records as the djcapture option says.
    calendarEntry_dj(calendarSwitch& target, time_t createdAt, int id, const std::string& startDate,
                     const std::string& endDate, const std::string& startTime, const std::string& duration,
                     const std::string& timeOffset, const std::string& repeat, const std::string& archive,
                     const uniString::utf8& djName);

    const uniString::utf8& djName() const { return m_djName; }

private:
    const char* kind() const override { return "dj"; }
    uniString::utf8 elementXML() const override;
    uniString::utf8 kindDebugInfo() const override;
    bool switchOn(time_t nowTime) override;
    void switchOff() override;

    uniString::utf8 m_djName;
    int m_archive; // 0 not recorded, 1 recorded, 2 inherit
};

class calendarEntry_relay : public calendarEntry {
public:
    calendarEntry_relay(calendarSwitch& target, time_t createdAt, int id, const std::string& startDate,
                        const std::string& endDate, const std::string& startTime, const std::string& duration,
                        const std::string& timeOffset, const std::string& repeat, const std::string& url,
                        int priority);

    const std::string& url() const { return m_url; }

private:
    const char* kind() const override { return "relay"; }
    uniString::utf8 elementXML() const override;
    uniString::utf8 kindDebugInfo() const override;
    bool switchOn(time_t nowTime) override;
    void switchOff() override;

    std::string m_url;
    int m_priority;
};
