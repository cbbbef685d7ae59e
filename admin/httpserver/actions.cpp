/*
 * Stores, replaces and looks up the action for each path. Every method holds m_lock while it
 * touches the table, and lookups return copies, so a caller's action stays usable when another
 * thread replaces the entry.
 */
#include "admin/httpserver/actions.h"

void httpServer_Actions::addAction(const std::string& path, const action& a)
{
    stackLock sl(m_lock);
    m_actions[path] = a;
}

void httpServer_Actions::removePath(const std::string& path)
{
    stackLock sl(m_lock);
    m_actions.erase(path);
}

httpServer_Actions::action httpServer_Actions::findAction(const std::string& path) const
{
    stackLock sl(m_lock);
    const auto it = m_actions.find(path);
    return it == m_actions.end() ? action() : it->second;
}

httpServer_Actions::action httpServer_Actions::getDefaultAction() const
{
    stackLock sl(m_lock);
    return m_defaultAction;
}

void httpServer_Actions::setDefaultAction(const action& a)
{
    stackLock sl(m_lock);
    m_defaultAction = a;
}
