/*
 * Adds two components to the service: one owns the stall manager and the endpoint manager, the
 * other the converter of the intro and backup files. Each is made by a factory that gets the
 * shared runParts and publishes its object there for other parts to use. The endpoints component
 * sets run.endpoints in its constructor and makeSpecialFiles() needs that pointer, so the
 * endpoints have to be made first.
 */
#include "broadcast/register.h"

#include "broadcast/broadcaster.h"
#include "broadcast/displaypattern.h"
#include "broadcast/endpointmanager.h"
#include "broadcast/specialfileconverter.h"
#include "audio/gain.h"
#include "core/log.h"
#include "engine/componentapi.h"
#include "engine/replaygaincalc.h"
#include "playlists/songtitle.h"

#include <list>
#include <memory>

namespace {

// The stall manager lives as long as the endpoints that report to it. Both are
// registered with the decode thread and taken back before the endpoints clear.
class endpointsComponent : public runComponent {
public:
    explicit endpointsComponent(runParts& run) : m_run(run)
    {
        logInfo("[MAIN] Streaming thread starting");
        m_stalls = std::make_unique<broadcastStallManager>();
        m_manager = std::make_unique<sourceAndEndpointManager>(*m_stalls, run.headStart, run.link, *run.sources);
        // Handed over only once nothing more can throw.
        run.sources->timedContent = m_stalls.get();
        run.endpoints = m_manager.get();
        run.sources->source = m_manager.get();
    }
    // A component that was never stopped still takes its pointers back here, before the objects
    // go. The manager was given a reference to the stall manager, so it is destroyed first.
    ~endpointsComponent() override
    {
        withdraw();
        m_manager.reset();
        m_stalls.reset();
    }
    void start() override { m_manager->init(); }
    void stop() noexcept override { withdraw(); }
    void join() noexcept override { m_manager->clear(); }

private:
    // Only sets pointers to null, so stop() and the destructor may both call it.
    void withdraw() noexcept
    {
        m_run.sources->source = nullptr;
        m_run.endpoints = nullptr;
        m_run.sources->timedContent = nullptr;
    }

    runParts& m_run;
    std::unique_ptr<broadcastStallManager> m_stalls;
    std::unique_ptr<sourceAndEndpointManager> m_manager;
};

// The configured backup and intro files are queued once it runs.
class specialFilesComponent : public partComponent<specialFileConverter> {
public:
    specialFilesComponent(runParts& run, std::unique_ptr<specialFileConverter> converter)
        : partComponent(std::move(converter), [&run](specialFileConverter* c) { run.converter = c; }),
          m_options(*run.options)
    {
    }
    void start() override
    {
        partComponent::start();
        const uniString::utf8 backupFile = m_options.serverBackupFile();
        // An empty name must not be passed on: the converter reads it as a request to clear the
        // server's file.
        if (!backupFile.empty()) part().convert(backupFile, specialFileConverter::backup);
        const uniString::utf8 introFile = m_options.serverIntroFile();
        if (!introFile.empty()) part().convert(introFile, specialFileConverter::intro);
    }

private:
    config& m_options;
};

std::unique_ptr<runComponent> makeSpecialFiles(runParts& run)
{
    const char* const kind = "Special files";
    const endpointManager& manager = requiredPart(run.endpoints, kind, "the endpoints");
    dspMgr& gains = requiredPart(run.gains, kind, "the gain stages");
    std::list<config::endpointInfo_t> endpoints;
    run.options->getEndpointList(endpoints);
    return std::make_unique<specialFilesComponent>(run, makeSpecialFileConverter(endpoints, gains, manager));
}

} // namespace

void registerBroadcastComponents(componentKinds& kinds)
{
    // Playlist display titles and server title lines follow one pattern.
    setDisplayPatternExpander(&expandDisplayMetadataPattern);
    // Nothing is made here: the row holds a factory that builds the component when it is called.
    kinds.add({"Endpoints", runPhase::endpoints, {},
               [](runParts& run) -> std::unique_ptr<runComponent> { return std::make_unique<endpointsComponent>(run); }});
    kinds.add({"Special files", runPhase::files, {}, makeSpecialFiles});
}
