#pragma once

#include "discovery/InterfaceSource.h"
#include "link/LinkTimings.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

class NetworkDiscovery;

// What the main panel's two engines are built with. The application uses the defaults (the
// machine's own interfaces, the units' time-outs); tests choose the interfaces a scan sees.
struct PanelEngineSettings
{
    InterfaceSource interfaces = systemInterfaceSource();
    uint32_t discoveryTimeoutMs = 2500;
    LinkTimings linkTimings{};
    unsigned reportedHardwareThreads = std::thread::hardware_concurrency();
    // Makes the discovery object from the two settings above; empty: the standard one.
    std::function<std::shared_ptr<NetworkDiscovery>(InterfaceSource, uint32_t)> makeDiscovery;
};
