#include "admin/register.h"

#include "admin/apidispatch.h"
#include "admin/apilog.h"
#include "admin/apiserver.h"
#include "admin/vuservice.h"
#include "admin/xmlhandlers.h"
#include "broadcast/endpointmanager.h"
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

void registerAdminComponents(serviceComponentFactories& f)
{
    f.admin = [](const runParts& run, int port) -> std::unique_ptr<adminServer> {
        const apiServices services{run.options, run.playlists, run.calendar, run.djs, run.queue,
                                   dynamic_cast<sourceAndEndpointManager*>(run.endpoints), run.sources};
        return std::make_unique<apiServer>(port, standardApiOperations(), services);
    };
    f.installApiLogger = installApiLogElement;
    registerVuComponents(f);
}
