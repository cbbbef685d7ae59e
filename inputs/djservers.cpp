/*
 * Creates the DJ servers through the maker functions it was given, starts the listeners and takes
 * everything down in reverse order. An empty maker leaves its server out, so the pointers may be
 * null, and join() copes with that, also when start() threw partway.
 */
#include "inputs/djservers.h"

#include "core/log.h"

#include <stdexcept>

djServers::djServers(int djport, int djport2, djServerMakers makers)
    : m_djport(djport), m_djport2(djport2), m_makers(std::move(makers))
{
}

djServers::~djServers() { join(); }

void djServers::start()
{
    if (m_djport2 != 0 && m_makers.plrnListener) {
        m_plrn = m_makers.plrnListener(m_djport2);
        logInfo("[MAIN] Corvane 2 receiver thread starting");
        m_plrn->start();
    }
    if (m_djport == 0) return;
    if (m_makers.corvaneListener) {
        m_corvane = m_makers.corvaneListener(m_djport + 1);
        logInfo("[MAIN] Broadcast Receiver thread starting");
        m_corvane->start();
    }
    if (m_makers.titleWeb) {
        m_titleWeb = m_makers.titleWeb(static_cast<uint16_t>(m_djport), 16, "", "", 128000);
        if (!m_titleWeb) throw std::runtime_error("Unable to create DJ web server for metadata updates!");
        m_titleWeb->addTitleUpdateHandler("/admin.cgi", "text/html");
    }
}

namespace {

// Stopping comes first, as join() waits for the worker to end. The pointer is null afterwards, so
// the destructor's join() after an earlier one does nothing.
void stopJoinDelete(std::unique_ptr<serviceWorker>& worker) noexcept
{
    if (!worker) return;
    worker->stop();
    worker->join();
    worker.reset();
}

} // namespace

void djServers::join() noexcept
{
    m_titleWeb.reset();
    stopJoinDelete(m_corvane);
    stopJoinDelete(m_plrn);
}

bool djServersWanted(const config& options)
{
    return options.corvaneSourceListenPort() != 0 || options.plrnSourceListenPort() != 0;
}
