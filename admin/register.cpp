#include "admin/register.h"

#include "admin/apidispatch.h"
#include "admin/apilog.h"
#include "admin/apiserver.h"
#include "admin/vuservice.h"
#include "admin/xmlhandlers.h"
#include "engine/run.h"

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
    f.admin = [](const runParts&, int port) -> std::unique_ptr<adminServer> {
        return std::make_unique<apiServer>(port, standardApiOperations());
    };
    f.installApiLogger = installApiLogElement;
    registerVuComponents(f);
}
