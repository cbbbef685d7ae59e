// Run-time option changes, the option listing and the change callbacks.

#include "config/config.h"
#include "config/reader_internal.h"

#include "core/stringutil.h"
#include "core/msgqueue.h"

#include <stdexcept>

namespace {

// The order in which one run-time change calls its callbacks.
using callback_t = void (config::*)() const;
// Applies option changes to a running daemon and reads options back as text. setOptions checks a
// whole batch first, then assigns each new value at once or parks it in pendingChanges for the
// next start, and last runs the callbacks of the assigned options, which post messages to the main
// loop's queue. convertOptions and pendingOptionChanges show the parked values. The option values,
// pendingChanges and the queue pointer are used under m_lock, which setOptions still holds while
// the callbacks post.
const callback_t callbackOrder[] = {
    &config::postServerIntroFile,  &config::postServerBackupFile, &config::postCaptureOff,
    &config::postCaptureReplayGain, &config::postDjReplayGain,    &config::postVuReload,
    &config::postDjRestart,         &config::postAdminRestart,    &config::postFlashPolicyServerRestart,
    &config::postFlashPolicyAndAdminRestart,
};

// The rank is the position in callbackOrder. A callback that is not listed, such as
// noChangeCallback, gets the array's size, 10, which setOptions skips; a new callback must
// therefore be added to the array or it is never run.
size_t callbackRank(callback_t cb)
{
    size_t i = 0;
    while (i < std::size(callbackOrder) && callbackOrder[i] != cb) ++i;
    return i;
}

// Callbacks run only on the main loop; outside a run there is nobody to tell.
void post(msgQueue* queue, const msg_t& m)
{
    if (queue) queue->post(m);
}

std::runtime_error unknownOption(const uniString::utf8& key)
{
    return std::runtime_error(("Unknown option " + key).hideAsString());
}

std::runtime_error notStandard(const uniString::utf8& key)
{
    return std::runtime_error(("The option " + key + " is not a standard option").hideAsString());
}

} // namespace

// Only the pointer is kept, so a queue must be replaced or cleared with null here before it is
// destroyed. The lock keeps it from changing in the middle of a setOptions call.
void config::setMessageQueue(msgQueue* queue)
{
    stackLock l(m_lock);
    m_msgQueue = queue;
}

// Stands for a change that nobody has to be told about.
void config::noChangeCallback() const {}
void config::postServerIntroFile() const { post(m_msgQueue, msg_t::MSG_SERVER_INTRO_FILE()); }
void config::postServerBackupFile() const { post(m_msgQueue, msg_t::MSG_SERVER_BACKUP_FILE()); }
void config::postCaptureOff() const { post(m_msgQueue, msg_t::MSG_CAPTURE_OFF()); }
void config::postCaptureReplayGain() const { post(m_msgQueue, msg_t::MSG_CAPTURE_REPLAYGAIN()); }
void config::postDjReplayGain() const { post(m_msgQueue, msg_t::MSG_DJ_REPLAYGAIN()); }
void config::postVuReload() const { post(m_msgQueue, msg_t::MSG_VU_RELOAD()); }
void config::postDjRestart() const { post(m_msgQueue, msg_t::MSG_DJ_RESTART()); }
void config::postAdminRestart() const { post(m_msgQueue, msg_t::MSG_ADMIN_RESTART()); }
void config::postFlashPolicyServerRestart() const { post(m_msgQueue, msg_t::MSG_FLASHPOLICYSERVER_RESTART()); }
void config::postFlashPolicyAndAdminRestart() const
{
    post(m_msgQueue, msg_t::MSG_FLASHPOLICYSERVER_RESTART());
    post(m_msgQueue, msg_t::MSG_ADMIN_RESTART());
}

void config::requireStorable(const uniString::utf8& key, const uniString::utf8& text)
{
    requireStorable(key, key, text);
}

// fileRefusal gives the reason as text, and an empty reason means the value can be stored. The
// shorter overload uses the key as the label too.
void config::requireStorable(const uniString::utf8& what, const uniString::utf8& key, const uniString::utf8& text)
{
    const uniString::utf8 why = fileRefusal(what, key, text);
    if (!why.empty()) throw std::runtime_error(why.hideAsString());
}

// The port comes as a long, so 65536 is refused here rather than wrapped to 0. Port 0 passes only
// with zeroAllowed; otherwise the message gives the range as 1 to 65535.
void config::requirePort(const uniString::utf8& what, long port, bool zeroAllowed)
{
    const long lowest = zeroAllowed ? 0 : 1;
    if (port < lowest || port > 65535)
        throw std::runtime_error(("Port " + stringUtil::tos(port) + " of " + what + " is out of range (" +
                                  stringUtil::tos(lowest) + " to 65535)")
                                     .hideAsString());
}

// Throws for a change that setOptions must refuse. Caller holds m_lock.
void config::checkChange(const uniString::utf8& key, const uniString::utf8& value) const
{
    // The lookup comes first because the later checks read the entry through this iterator.
    const auto it = optionMap.find(key);
    if (it == optionMap.end()) throw unknownOption(key);
    if (it->second.optType != OPT_STANDARD) throw notStandard(key);
    requireStorable(key, value);
    const uniString::utf8 why = refusal(it->second.check, key, value);
    if (!why.empty()) throw std::runtime_error(why.hideAsString());
    // A start reads "abc" as 0, which switches the listener off.
    const valueCheck_t c = it->second.check;
    const bool port = c == valueCheck_t::PORT || c == valueCheck_t::PORT1 || c == valueCheck_t::LISTEN_PORT ||
                      c == valueCheck_t::LISTEN_PORT_PAIR;
    // An empty value passes this test; only text that is present must read as a number.
    if (port && !value.empty() && !configReader::readsAsNumber(valueKind_t::INTEGER, value))
        throw std::runtime_error(("Port " + configReader::shown(value) + " of " + key + " is not a number").hideAsString());
}

// Takes the batch as a whole: every check runs before the first assignment, so a refused option
// leaves the others in the batch unapplied as well. Throws std::runtime_error with the reason.
void config::setOptions(optionChanges_t::const_iterator first, optionChanges_t::const_iterator last)
{
    stackLock l(m_lock);
    for (auto it = first; it != last; ++it) checkChange(it->first, it->second);
    // Two listeners on one port: the next start could not bind the second.
    const listenPorts_t ports = listenPortsLocked(optionChanges_t(first, last));
    // The ports were worked out with the whole batch in view, but only the keys being changed are
    // asked about.
    for (auto it = first; it != last; ++it) {
        const uniString::utf8 why = sharedPortRefusal(ports, it->first);
        if (!why.empty()) throw std::runtime_error(why.hideAsString());
    }

    // A set of ranks runs each callback once, in callbackOrder's order and not the batch's.
    // Changes ranked 7, 0 and 7 call postServerIntroFile and then postAdminRestart a single time.
    std::set<size_t> callbacks;
    bool dropped = false;
    for (auto it = first; it != last; ++it) {
        const accessor_t& a = optionMap.at(it->first);
        // The new value is already in use, so there is nothing to assign, but an older parked
        // change must go. With 8000 running and 9000 parked, setting 8000 removes the 9000.
        if (it->second == (this->*a.fetch)(0)) {
            dropped |= pendingChanges.erase(it->first) != 0;
        } else if (a.restartRequired) {
            // The running value stays as it is, so fetch still returns the old one; a later change
            // to the same option replaces the parked text.
            pendingChanges[it->first] = it->second;
            restartPending = true;
        } else {
            (this->*a.assign)(0, it->second);
            callbacks.insert(callbackRank(a.changeCallback));
        }
    }
    // Nothing is left to wait for the next start.
    if (dropped && pendingChanges.empty() && !m_endpointsEdited) restartPending = false;
    // Runs after the last assignment, so no message is posted while part of the batch is still to
    // be applied.
    for (const size_t rank : callbacks)
        if (rank < std::size(callbackOrder)) (this->*callbackOrder[rank])();
}

// The array is static, so the span stays valid after the return. convertOptions throws for a name
// that optionMap lacks or does not mark as standard, so a name added here needs such an entry.
std::span<const char* const> config::standardOptionList()
{
    static const char* const names[] = {
        "serverintrofile", "serverbackupfile", "log", "screenlog", "djdebug", "flashpolicyserverdebug",
        "fileconverterdebug", "flashpolicyserverport", "flashpolicyfile", "capturedebug", "shuffledebug",
        "corvanedebug", "plrndebug", "gaindebug", "playlistdebug", "mp3encdebug", "mp3decdebug",
        "resamplerdebug", "linkdebug", "rgcalcdebug", "apidebug", "calendardebug", "sourcerelaydebug",
        "sourceandendpointmanagerdebug", "logfile", "streamtitle", "streamurl", "public", "genre", "zek", "irc",
        "icq", "shuffle", "autodumpsourcetime", "xfade", "xfadethreshold", "playlists", "archive", "djport",
        "djport2", "djbroadcasts", "djfilepattern", "adminport", "adminuser", "capturedevice", "captureinput",
        "capturesamplerate", "capturechannels", "usemetadata", "metadatapattern", "applyreplaygain",
        "defaultreplaygain", "djreplaygain", "djcapture", "capturereplaygain", "calculatereplaygain",
        "replaygainrunahead", "replaygaintmpdir", "replaygaindontwrite", "enhancereplaygain",
        "plrnmetadatafudgefactor", "corvanemetadatafudgefactor", "vuimagedirectory", "vuimagesuffix",
        "vuimagemimetype", "configrewrite", "calendarfile", "calendarrewrite", "nextlookahead",
    };
    return names;
}

// Joins the formatter's output in the order of the names given. One bad name throws, and the text
// built so far is lost.
uniString::utf8 config::convertOptions(const char* const* first, const char* const* last,
                                       optionFormatter_t formatter) const
{
    stackLock l(m_lock);
    uniString::utf8 result;
    for (; first != last; ++first) {
        const uniString::utf8 name(*first);
        const auto it = optionMap.find(name);
        if (it == optionMap.end()) throw unknownOption(name);
        if (it->second.optType != OPT_STANDARD) throw notStandard(name);
        const auto pending = pendingChanges.find(name);
        // A parked value wins over the running one: with 8000 in use and 9000 parked, the listing
        // shows 9000.
        result += formatter(name, pending != pendingChanges.end() ? pending->second : (this->*it->second.fetch)(0));
    }
    return result;
}

// Locked, unlike setOptions' path: other threads may read capture() meanwhile.
void config::captureOptionOn()
{
    // Calls the assigner directly, so setOptions' checks, parking and callback ranks play no part.
    stackLock l(m_lock);
    assign_capture(0, "1");
}

void config::captureOptionOff()
{
    stackLock l(m_lock);
    assign_capture(0, "0");
}

// Returns a copy made under the lock, so the caller can walk it without holding m_lock.
config::optionChanges_t config::pendingOptionChanges() const
{
    stackLock l(m_lock);
    return pendingChanges;
}
