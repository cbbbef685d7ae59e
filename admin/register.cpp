/*
 * Registers the admin server and the VU components, which share one picture hand-over. The
 * server's row carries a predicate that decides from the port setting whether it is wanted, and a
 * factory that builds it from the run's parts. The table of API operations is built once and
 * reused.
 */
#include "admin/register.h"

#include "admin/apidispatch.h"
#include "admin/apilog.h"
#include "admin/apiserver.h"
#include "admin/vuservice.h"
#include "admin/xmlhandlers.h"
#include "config/config.h"
#include "core/log.h"
#include "core/logtext.h"
#include "engine/componentapi.h"
#include "engine/control.h"
#include "engine/run.h"

#include <memory>

const apiOperationTable& standardApiOperations()
{
    // Built on the first call, which C++ makes thread-safe, and const afterwards; the lambda lets
    // it be filled before it becomes const.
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

std::unique_ptr<runComponent> makeAdminServer(runParts& run, std::shared_ptr<const vuPictureHandOver> pictures)
{
    apiServices services{run.options, run.playlists, run.calendar, run.djs, run.queue,
                         run.endpoints, run.sources, run.failure};
    // Captures run by reference, so run must outlive the server that holds this callback.
    services.refusedRestart = [&run] { return refusedRestart(run); };
    apiServer::settings settings;
    // Moves only this call's copy of the pointer; the registered factory keeps its own and can be
    // called again.
    settings.vu = vuHandlers(std::move(pictures));
    return makePartComponent<adminServer>(
        std::make_unique<apiServer>(run.options->adminPort(), standardApiOperations(), services, settings),
        [&run](adminServer* server) { run.admin = server; });
}

// Port 0 would have the kernel pick a port nobody knows, on every interface.
bool adminServerWanted(const config& options)
{
    if (options.adminPort() != 0) return true;
    // Port 0 alone does not say why, so the raw setting separates a missing value, which is only
    // noted, from a rejected one, which earns a warning.
    const uniString::utf8 given = options.unreadValue("adminport");
    if (given.empty())
        logInfo("[MAIN] No admin server: adminport is not set");
    else
        logWarning("[MAIN] No admin server: adminport `" + OVN_logger::logSafeText(given, 64) +
                   "' is not a valid port (1 to 65535)");
    return false;
}

} // namespace

void registerAdminComponents(componentKinds& kinds)
{
    // The VU pictures row hands its pusher to the admin server's picture URLs.
    const auto pictures = std::make_shared<vuPictureHandOver>();
    componentKind admin{"Admin server", runPhase::admin, adminServerWanted,
                        [pictures](runParts& run) { return makeAdminServer(run, pictures); }, false,
                        msg_t::ADMIN_RESTART};
    // Must come before the add below, which moves admin away.
    followAdminEvent(admin);
    kinds.add(std::move(admin));
    kinds.installLogElements = installApiLogElement;
    registerVuComponents(kinds, pictures);
}
