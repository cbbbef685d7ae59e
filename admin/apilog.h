#pragma once
// The admin interface's log element: it keeps the newest records for the XML
// API's "logdata", each record for one reply only.

#include "core/logger.h"
#include "core/sync.h"

#include <deque>

class apiLogger_element : public OVN_logger::element_t {
public:
    static constexpr size_t maxRecords = 100;

    apiLogger_element() = default;
    // Clears the program-wide pointer when it still names this element.
    ~apiLogger_element() override;

    void install() override {}
    // Logger thread. Keeps the newest maxRecords records; older ones are counted.
    void log(const OVN_logger::message& m) override;
    void uninstall() override {}
    // Moves the kept records into out (replacing it), oldest first, behind a
    // warning "<N> messages skipped." when records were dropped since the last call.
    void get(std::deque<OVN_logger::message>& out);

private:
    OVN_namespace::mutex m_lock; // guards both below
    std::deque<OVN_logger::message> m_records;
    int m_dropped = 0;
};

// Makes an element, remembers it as the current one and adds it to
// globalLogger (whose thread must be stopped), which owns it from then on.
// Passes on what adding throws, remembering none.
void installApiLogElement();
// Drains the current element into out; false (out empty) when there is none.
// Safe against the element's logger going away meanwhile.
bool takeApiLogRecords(std::deque<OVN_logger::message>& out);
// For tests: makes el the current element (null: none).
void setCurrentApiLogElement(apiLogger_element* el);
