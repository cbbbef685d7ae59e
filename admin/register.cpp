#include "admin/register.h"

#include "admin/apidispatch.h"
#include "admin/apilog.h"
#include "admin/apiserver.h"
#include "admin/vuservice.h"
#include "admin/xmlhandlers.h"
#include "broadcast/endpointmanager.h"
#include "config/config.h"
#include "core/msgqueue.h"
#include "engine/components.h"
#include "playlists/calendarmgr.h"
#include "playlists/playlistmgr.h"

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
    f.admin = [](int port) -> std::unique_ptr<adminServer> {
        const apiServices run{&gConfig, gPlaylistMgr, gCalendarMgr, currentDJManager(), gMsgQueue,
                              dynamic_cast<sourceAndEndpointManager*>(currentEndpoints())};
        return std::make_unique<apiServer>(port, standardApiOperations(), run);
    };
    f.installApiLogger = installApiLogElement;
    registerVuComponents(f);
}
