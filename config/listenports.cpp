// The ports the daemon listens on, read from the options that options.def
// marks as listening ports, so a new listener is known wherever they are used.

#include "config/config.h"

#include "core/stringutil.h"

// Collects the listening ports of the option table, names an entry for messages and finds two
// entries with the same number. listenPorts locks and passes an empty request to
// listenPortsLocked, whose list sharedPortRefusal then compares.
uniString::utf8 config::listenPort_t::name() const
{
    return offset == 0 ? key : key + " + " + stringUtil::tos(offset);
}

config::listenPorts_t config::listenPorts() const
{
    stackLock l(m_lock);
    return listenPortsLocked({});
}

config::listenPorts_t config::listenPortsLocked(const optionChanges_t& request) const
{
    listenPorts_t ports;
    for (const auto& [key, a] : optionMap) {
        if (a.check != valueCheck_t::LISTEN_PORT && a.check != valueCheck_t::LISTEN_PORT_PAIR) continue;
        const auto asked = request.find(key);
        const auto waiting = pendingChanges.find(key);
        // A requested value hides a pending one, which hides the value in force.
        const uniString::utf8 text = asked != request.end()      ? asked->second
                                     : waiting != pendingChanges.end() ? waiting->second
                                                                       : (this->*a.fetch)(0);
        int port = 0;
        convert(text, port);
        // Options set to 0 get no entry, so two of them never clash.
        if (port == 0) continue;
        ports.push_back({key, 0, port});
        // A pair at 8000 gives 8000 with offset 0 and 8001 with offset 1.
        if (a.check == valueCheck_t::LISTEN_PORT_PAIR) ports.push_back({key, 1, port + 1});
    }
    return ports;
}

uniString::utf8 config::sharedPortRefusal(const listenPorts_t& ports, const uniString::utf8& key)
{
    for (const listenPort_t& mine : ports) {
        // An empty key tests every entry, otherwise only that key's entries against the whole
        // list.
        if (!key.empty() && mine.key != key) continue;
        for (const listenPort_t& other : ports)
            if (&other != &mine && other.port == mine.port)
                return "Port " + stringUtil::tos(mine.port) + " of " + mine.name() + " is also the port of " +
                       other.name();
    }
    return {};
}
