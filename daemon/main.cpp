#include "config/config.h"
#include "core/service.h"
#include "core/shell.h"
#include "daemon/components.h"
#include "engine/run.h"
#include "engine/service.h"

#include <vector>

namespace {

int serviceEntry(std::vector<uniString::utf8>& words)
{
    stdServiceUnix<cvmixd_service, config> service(gConfig, versionString(), programName());
    return service.run(words);
}

// What the start would refuse is said before the fork: the child has no
// terminal, and its log may be what cannot open.
bool serviceCheck(const std::vector<uniString::utf8>& words, std::string& error)
{
    config options;
    (void)options.load(words.front());
    const uniString::utf8 refusal = startRefusal(options, gServiceComponents);
    if (refusal.empty()) return true;
    error = untaggedRefusal(refusal).hideAsString();
    return false;
}

} // namespace

int main(int argc, char* argv[])
{
    // A stop signal that comes before the signal thread exists must wait for
    // it, not end the process by its default action. run_run and run_daemon
    // block again and report a failure.
    (void)blockSignals();
    registerServiceComponents(gServiceComponents);
    std::vector<uniString::utf8> words;
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    return dispatchCommand(words, serviceEntry, serviceCheck);
}
