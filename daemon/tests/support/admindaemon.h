#pragma once
// The real daemon with its admin server on a port of its own, driven with
// curl. The test writes the configuration for the port it is handed; when
// another process takes that port between the check and the bind, the daemon
// is started again on another. A daemon still running when the object goes
// gets SIGTERM (and SIGKILL if it does not end).

#include "core/tests/fixtures/subprocess.h"
#include "core/tests/support/freeports.h"
#include "core/xmltree.h"
#include "daemon/tests/support/curl.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace admindaemon {

// The text of the node at path in an XML reply; "(none)" without one,
// "(not XML)" when the reply does not parse.
inline std::string textAt(const std::string& xml, const std::string& path)
{
    try {
        const auto root = ovnxml::parseXML(xml);
        const ovnxml::node* n = ovnxml::findNode(root.get(), path);
        return n ? n->pcdata() : "(none)";
    } catch (const std::exception&) {
        return "(not XML)";
    }
}

inline const std::string daemonPath = std::string(CVMIXD_BINARY_DIR) + "/daemon/cvmixd";

class daemon {
public:
    // conf: the file it runs on; log: its log file, "" when it logs nowhere;
    // user and password: the admin credentials the file gives.
    daemon(std::string conf, std::string log, std::string user, std::string password)
        : m_conf(std::move(conf)), m_log(std::move(log)), m_credentials("-u '" + user + ":" + password + "' ")
    {
    }
    daemon(const daemon&) = delete;
    daemon& operator=(const daemon&) = delete;
    ~daemon() { (void)stop(); }

    // write(port) writes the configuration of an admin server on port. true
    // once the admin server answers; false when the daemon ended for another
    // reason than a taken port, or no port could be had.
    bool start(const std::function<void(int adminPort)>& write)
    {
        using namespace std::chrono_literals;
        for (int attempt = 0; attempt < 5; ++attempt) {
            m_port = testports::freePorts();
            write(m_port);
            m_child = std::make_unique<testproc::childProcess>(std::vector<std::string>{daemonPath, m_conf});
            testproc::waitUntil([&] { return answering() || !running() || portTaken(); }, 20s);
            if (answering()) return true;
            const bool taken = !running() && (m_log.empty() || portTaken());
            (void)stop();
            if (!taken) return false;
            if (!m_log.empty()) std::filesystem::remove(m_log);
        }
        return false;
    }
    bool answering() const { return api("op=test&seq=0").status == 200; }
    bool running() { return m_child && m_child->wait(std::chrono::milliseconds(0)) == -1; }
    // SIGTERM; the exit status, or -1 when none ran (or it had to be killed).
    int stop()
    {
        using namespace std::chrono_literals;
        if (!m_child) return -1;
        int status = m_child->wait(0ms);
        if (status == -1) {
            ::kill(m_child->pid(), SIGTERM);
            status = m_child->wait(15s);
        }
        m_ended = std::move(m_child);
        return status;
    }
    // The process running now, or the one that ended last.
    testproc::childProcess& process() { return m_child ? *m_child : *m_ended; }
    int port() const { return m_port; }

    std::string url(const std::string& path) const
    {
        return "'http://127.0.0.1:" + std::to_string(m_port) + path + "'";
    }
    curlReply get(const std::string& path) const { return curl(m_credentials + url(path)); }
    curlReply api(const std::string& form) const { return curl(m_credentials + "--data '" + form + "' " + url("/api")); }

private:
    bool portTaken() const { return !m_log.empty() && testproc::fileContains(m_log, "API server startup error"); }

    const std::string m_conf;
    const std::string m_log;
    const std::string m_credentials;
    int m_port = 0;
    std::unique_ptr<testproc::childProcess> m_child;
    std::unique_ptr<testproc::childProcess> m_ended;
};

} // namespace admindaemon
