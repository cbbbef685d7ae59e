// Endpoints, DJ accounts and playlists as records, read out of and written back
// into their per-index options. Endpoint N is slot N of the sixteen endpoint
// options; outprotocol alone decides how many endpoints exist.

#include "config/config.h"

#include "core/stringutil.h"

#include <list>

namespace {

// Drops slot `first` and every later one of one per-endpoint option.
template <typename T> void dropSlots(std::vector<T>& values, std::set<unsigned long>& assigned, unsigned long first)
{
    // Shrinks only. A store shorter than first must not grow here, because resize would fill it
    // with empty values where a missing slot answers the option's default.
    if (values.size() > first) values.resize(first);
    // The marks go with the values, or slotAssigned_X would still report a dropped slot. With
    // first = 3, marks {1, 2, 4} become {1, 2}.
    assigned.erase(assigned.lower_bound(first), assigned.end());
}

} // namespace

uniString::utf8 config::reportedEndpointName(unsigned long n) const
{
    // The fallback name is made on each read and depends on the slot: an unnamed endpoint in slot
    // 2 answers "endpoint2". Lookups by name compare against this result, not against the stored
    // text.
    uniString::utf8 name = native_fetch_endpointName(n);
    if (name.empty()) name = "endpoint" + stringUtil::tos(n);
    return name;
}

bool config::endpointInfo(endpointInfo_t& info, unsigned long n) const
{
    // Takes the reported name, so a record read here and passed to assignEndpoint turns a
    // generated name into a stored one.
    info.endpointName = reportedEndpointName(n);
    encoderInfo_t& e = info.encoderInfo;
    e.encoder = native_fetch_encoder(n);
    e.bitrate = native_fetch_encodingBitrate(n);
    e.samplerate = native_fetch_encodingSampleRate(n);
    e.channels = native_fetch_encodingChannels(n);
    e.mp3quality = native_fetch_mp3EncoderQuality(n);
    e.mp3mode = native_fetch_mp3EncoderMode(n);
    networkInfo_t& w = info.networkInfo;
    w.protocol = native_fetch_broadcastProtocol(n);
    w.server = native_fetch_streamOutServer(n);
    w.port = native_fetch_streamOutPort(n);
    w.password = native_fetch_streamOutPassword(n);
    w.plrnStreamID = native_fetch_plrnStreamID(n);
    w.plrnUserID = native_fetch_plrnUserID(n);
    w.plrnAuth = native_fetch_plrnAuth(n);
    w.plrnRadioMetadata = native_fetch_plrnRadioMetadata(n) != 0;
    w.plrnNewMetadata = native_fetch_plrnNewMetadata(n) != 0;
    // The result does not tell whether endpoint n exists; the callers here keep n below
    // count_broadcastProtocol().
    return true;
}

void config::assignEndpoint(const endpointInfo_t& endpoint, unsigned long slot)
{
    const encoderInfo_t& e = endpoint.encoderInfo;
    const networkInfo_t& w = endpoint.networkInfo;
    native_assign_endpointName(slot, endpoint.endpointName);
    native_assign_encoder(slot, e.encoder);
    native_assign_encodingBitrate(slot, e.bitrate);
    native_assign_encodingSampleRate(slot, e.samplerate);
    native_assign_encodingChannels(slot, e.channels);
    native_assign_mp3EncoderQuality(slot, e.mp3quality);
    native_assign_mp3EncoderMode(slot, e.mp3mode);
    // This store's length decides how many endpoints there are, so writing a slot past its end is
    // what adds the endpoint to the list.
    native_assign_broadcastProtocol(slot, w.protocol);
    native_assign_streamOutServer(slot, w.server);
    native_assign_streamOutPort(slot, w.port);
    native_assign_streamOutPassword(slot, w.password);
    native_assign_plrnStreamID(slot, w.plrnStreamID);
    native_assign_plrnUserID(slot, w.plrnUserID);
    native_assign_plrnAuth(slot, w.plrnAuth);
    native_assign_plrnRadioMetadata(slot, w.plrnRadioMetadata ? 1 : 0);
    native_assign_plrnNewMetadata(slot, w.plrnNewMetadata ? 1 : 0);
}

template <typename C> void config::getEndpointList(C& container) const
{
    // Held across the whole loop, so the list shows one state and not a half-shifted one from a
    // concurrent deleteEndpoint.
    stackLock l(m_lock);
    container.clear();
    // The count includes slot 0, which is no endpoint: 3 slots give endpoints 1 and 2, while 0 or
    // 1 slots give an empty list.
    const unsigned long slots = count_broadcastProtocol();
    for (unsigned long n = 1; n < slots; ++n) {
        endpointInfo_t info;
        endpointInfo(info, n);
        container.push_back(info);
    }
}

// The template body is visible only in this source file, so a caller with another container type
// needs its own instantiation here to link.
template void config::getEndpointList(std::vector<endpointInfo_t>&) const;
template void config::getEndpointList(std::list<endpointInfo_t>&) const;

unsigned long config::numOutConnections() const
{
    stackLock l(m_lock);
    const unsigned long slots = count_broadcastProtocol();
    // Slot 0 is counted even when nothing is stored, so the result is one more than the number of
    // endpoints.
    return slots ? slots : 1;
}

void config::setEndpoint(const endpointInfo_t& endpoint)
{
    const networkInfo_t& w = endpoint.networkInfo;
    requirePort("serverport", w.port, false);

    stackLock l(m_lock);
    const unsigned long slots = count_broadcastProtocol();
    // The slot an appended endpoint gets. It is at least 1, since slot 0 is not an endpoint.
    const unsigned long end = slots ? slots : 1;
    // Staying at end means no match, and the first match stops the search. With endpoints "a" and
    // "b" there are 3 slots: "b" replaces slot 2 and "c" is appended as slot 3.
    unsigned long target = end;
    for (unsigned long n = 1; n < end && target == end; ++n)
        if (reportedEndpointName(n) == endpoint.endpointName) target = n;
    // Checked in the slot they go to: its number is part of the line.
    const std::pair<const char*, const uniString::utf8*> texts[] = {
        {"endpointname", &endpoint.endpointName}, {"encoder", &endpoint.encoderInfo.encoder},
        {"serverip", &w.server},                  {"password", &w.password},
        {"plrnuserid", &w.plrnUserID},            {"plrnauth", &w.plrnAuth}};
    // All texts are checked before the first assignment, so a throw leaves the slot untouched.
    for (const auto& [key, text] : texts) requireStorable(key + ("_" + stringUtil::tos(target)), *text);
    assignEndpoint(endpoint, target);
    m_endpointsEdited = true;
    restartPending = true;
}

bool config::deleteEndpoint(const uniString::utf8& name, endpointInfo_t& out)
{
    stackLock l(m_lock);
    const unsigned long slots = count_broadcastProtocol();
    // 0 can stand for "not found" because the search starts at slot 1. If two endpoints share a
    // name, the lower slot is taken.
    unsigned long found = 0;
    for (unsigned long n = 1; n < slots && !found; ++n)
        if (reportedEndpointName(n) == name) found = n;
    if (!found) return false;

    // Must come before the shift, which overwrites this slot. When no name matches, out is left as
    // it was.
    endpointInfo(out, found);
    // Closes the gap by moving later endpoints down one slot, in rising order so that each is read
    // before it is overwritten. With 5 slots and endpoint 2 deleted, 3 goes to 2 and 4 to 3, and
    // slot 4 is then dropped. Deleting the last endpoint moves nothing.
    for (unsigned long m = found; m + 1 < slots; ++m) {
        endpointInfo_t next;
        endpointInfo(next, m + 1);
        // An unnamed endpoint keeps the name it was listed under: "endpoint3" moved to slot 2 is
        // now stored as "endpoint3".
        assignEndpoint(next, m);
    }
    // Every option shrinks with outprotocol: a slot of no endpoint would keep
    // the deleted endpoint's settings, its secrets among them, for the writer
    // and for any outprotocol line added later.
    const unsigned long gone = slots - 1;
    // A match implies at least 2 slots, so gone is at least 1 and slot 0 survives. An option added
    // to endpointInfo and assignEndpoint needs its own line here too.
    dropSlots(m_endpointName, m_endpointName_assigned, gone);
    dropSlots(m_encoder, m_encoder_assigned, gone);
    dropSlots(m_encodingBitrate, m_encodingBitrate_assigned, gone);
    dropSlots(m_encodingSampleRate, m_encodingSampleRate_assigned, gone);
    dropSlots(m_encodingChannels, m_encodingChannels_assigned, gone);
    dropSlots(m_mp3EncoderQuality, m_mp3EncoderQuality_assigned, gone);
    dropSlots(m_mp3EncoderMode, m_mp3EncoderMode_assigned, gone);
    dropSlots(m_broadcastProtocol, m_broadcastProtocol_assigned, gone);
    dropSlots(m_streamOutServer, m_streamOutServer_assigned, gone);
    dropSlots(m_streamOutPort, m_streamOutPort_assigned, gone);
    dropSlots(m_streamOutPassword, m_streamOutPassword_assigned, gone);
    dropSlots(m_plrnStreamID, m_plrnStreamID_assigned, gone);
    dropSlots(m_plrnUserID, m_plrnUserID_assigned, gone);
    dropSlots(m_plrnAuth, m_plrnAuth_assigned, gone);
    dropSlots(m_plrnRadioMetadata, m_plrnRadioMetadata_assigned, gone);
    dropSlots(m_plrnNewMetadata, m_plrnNewMetadata_assigned, gone);
    m_endpointsEdited = true;
    restartPending = true;
    return true;
}

std::map<uniString::utf8, djMapInfo> config::_djMap() const
{
    std::map<uniString::utf8, djMapInfo> accounts;
    const unsigned long slots = count_djLogin();
    for (unsigned long n = 1; n < slots; ++n) {
        if (!slotAssigned_djLogin(n)) continue; // a gap in the numbering holds only the default login
        const uniString::utf8 login = native_fetch_djLogin(n);
        // Accounts are keyed by login, so when two slots hold the same login the higher number
        // replaces the priority and password of the lower.
        accounts.insert_or_assign(login, djMapInfo(native_fetch_djPriority(n), login, native_fetch_djPassword(n)));
    }
    return accounts;
}

std::map<uniString::utf8, djMapInfo> config::djMap() const
{
    stackLock l(m_lock);
    return _djMap();
}

std::map<uniString::utf8, uniString::utf8> config::_playlistMap() const
{
    std::map<uniString::utf8, uniString::utf8> playlists;
    // The file name store alone sets the range: a path numbered beyond the last name is not
    // visited.
    const unsigned long slots = count_playlistFileName();
    for (unsigned long n = 1; n < slots; ++n) {
        const uniString::utf8 name = native_fetch_playlistFileName(n);
        const uniString::utf8 path = native_fetch_playlistFilePath(n);
        // Skipped, not the end of the list: a gap must not drop every later playlist.
        if (name.empty() || path.empty()) continue;
        // A name used twice keeps the path of its highest slot.
        playlists.insert_or_assign(name, path);
    }
    return playlists;
}

std::map<uniString::utf8, uniString::utf8> config::playlistMap() const
{
    stackLock l(m_lock);
    // Built under the lock and returned by value, so the caller can use the map after the lock is
    // released.
    return _playlistMap();
}
