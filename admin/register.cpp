#include "admin/register.h"

#include "admin/apidispatch.h"
#include "admin/apilog.h"
#include "admin/apiserver.h"
#include "admin/vuservice.h"
#include "admin/xmlhandlers.h"
#include "broadcast/endpointmanager.h"
#include "config/config.h"
#include "core/log.h"
#include "engine/componentapi.h"

const apiOperationTable& standardApiOperations()
{
    static const apiOperationTable table = [] {
        apiOperationTable t;
        addStatusOperations(t);
        addLogOperations(t);
        addControlOperations(t);
        addXmlOperations(t);
        return t;
    }();
    return table;
}

namespace {

std::unique_ptr<runComponent> makeAdminServer(runParts& run)
{
    const apiServices services{run.options, run.playlists, run.calendar, run.djs, run.queue,
                               run.extras.find<sourceAndEndpointManager>(), run.sources, run.failure};
    return makePartComponent<adminServer>(
        std::make_unique<apiServer>(run.options->adminPort(), standardApiOperations(), services),
        [&run](adminServer* server) { run.admin = server; });
}

// Port 0 would have the kernel pick a port nobody knows, on every interface.
bool adminServerWanted(const config& options)
{
    if (options.adminPort() != 0) return true;
    logInfo("[MAIN] No admin server: adminport is not set");
    return false;
}

} // namespace

void registerAdminComponents(componentKinds& kinds)
{
    kinds.add({"Admin server", runPhase::admin, adminServerWanted, makeAdminServer, false, msg_t::ADMIN_RESTART});
    kinds.installLogElements = installApiLogElement;
    registerVuComponents(kinds);
}
