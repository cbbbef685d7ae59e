#pragma once
// The DJ servers of one run: the Pelorin listener on djport2, the Corvane 1
// listener on djport + 1 and the title web server on djport (0 switches a
// side off). They start and fail together: when one cannot start, start()
// throws and the run deletes all three.

#include "engine/componentapi.h"
#include "inputs/titleweb.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct djServerMakers {
    std::function<std::unique_ptr<serviceWorker>(int port)> plrnListener;
    std::function<std::unique_ptr<serviceWorker>(int port)> corvaneListener;
    // Null when the server cannot start.
    std::function<std::unique_ptr<titleWebServer>(uint16_t port, int maxConnections, const std::string& user,
                                                  const std::string& password, long maxBodySize)>
        titleWeb;
};

class djServers : public runComponent {
public:
    djServers(int djport, int djport2, djServerMakers makers);
    ~djServers() override;
    void start() override;
    // Deletes the web server, then stops, joins and deletes each listener.
    void join() noexcept override;

private:
    int m_djport;
    int m_djport2;
    djServerMakers m_makers;
    std::unique_ptr<serviceWorker> m_plrn;
    std::unique_ptr<serviceWorker> m_corvane;
    std::unique_ptr<titleWebServer> m_titleWeb;
};

// Whether a run has DJ servers with these options.
bool djServersWanted(const config& options);
