// XML API: logdata, and the log element it drains.
#include "admin/apilog.h"

#include "admin/apidispatch.h"
#include "core/stringutil.h"

#include <memory>
#include <mutex>

namespace {

// Guards the pointer, and an element's use through it against its deletion
// by the logger that owns it.
std::mutex currentLock;
apiLogger_element* current = nullptr;

// Gives one name:value line for each field that has a name; a field without one is left out. Both
// parts go through the escaper, so markup inside a message cannot break the element.
std::string entryOf(const OVN_logger::message& m)
{
    std::string out = "<entry date=\"" + m.getTimestamp().hideAsString() + "\" type=\"" + m.typeAsChar() + "\">\n";
    for (const auto& [name, value] : m.getFields())
        if (!name.empty()) out += apiXmlEscape(name) + ":" + apiXmlEscape(value) + "\n";
    return out + "</entry>";
}

void API_logdata(const apiServices&, const apiParams&, std::string& body)
{
    std::deque<OVN_logger::message> records;
    // With no element or no records the body stays untouched: the reply then has no data element
    // rather than an empty one.
    if (takeApiLogRecords(records) && !records.empty()) {
        body += "<data>\n<logdata>\n";
        for (const OVN_logger::message& m : records) body += entryOf(m);
        body += "</logdata>\n</data>\n";
    }
}

} // namespace

apiLogger_element::~apiLogger_element()
{
    std::lock_guard<std::mutex> g(currentLock);
    // Another element may have become the current one since; the comparison keeps that one in
    // place.
    if (current == this) current = nullptr;
}

void apiLogger_element::log(const OVN_logger::message& m)
{
    stackLock l(m_lock);
    m_records.push_back(m);
    // The oldest record makes room: a 101st leaves 100 kept and m_dropped at 1, which get reports
    // and resets.
    while (m_records.size() > maxRecords) {
        m_records.pop_front();
        ++m_dropped;
    }
}

void apiLogger_element::get(std::deque<OVN_logger::message>& out)
{
    stackLock l(m_lock);
    out = std::move(m_records);
    m_records.clear();
    if (m_dropped != 0)
        out.push_front(OVN_logger::message::makeWarning(stringUtil::tos(m_dropped) + " messages skipped."));
    m_dropped = 0;
}

void installApiLogElement()
{
    auto element = std::make_unique<apiLogger_element>();
    apiLogger_element* const raw = element.get();
    // Moving the unique_ptr below does not move the element, so the raw pointer stays valid once
    // the logger owns it.
    setCurrentApiLogElement(raw);
    try {
        if (!globalLogger) throw std::runtime_error("installApiLogElement: no logger");
        globalLogger->addElement(std::move(element));
    } catch (...) {
        setCurrentApiLogElement(nullptr);
        throw;
    }
}

bool takeApiLogRecords(std::deque<OVN_logger::message>& out)
{
    out.clear();
    // Held until get is done, not just while the pointer is read. The order is currentLock, then
    // m_lock; log takes only m_lock, so the two cannot wait on each other.
    std::lock_guard<std::mutex> g(currentLock);
    if (!current) return false;
    current->get(out);
    return true;
}

void setCurrentApiLogElement(apiLogger_element* el)
{
    std::lock_guard<std::mutex> g(currentLock);
    current = el;
}

// Its own reply is not logged: it would come back in the next one.
void addLogOperations(apiOperationTable& table) { table.add({"logdata", API_logdata, apiReplyNotLogged}); }
