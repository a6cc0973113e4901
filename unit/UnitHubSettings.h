#pragma once

#include "link/LinkTimings.h"

#include <chrono>
#include <cstddef>
#include <optional>

// The limits and times of one live model of the units (UnitHub) and of its parts.
struct UnitHubSettings
{
    // How long a change may wait for a report that shows it.
    std::chrono::milliseconds confirmTimeout{3000};
    // At most one UnitState per unit in this time. A stream of changes (a fader) goes out as one set
    // per interval that holds all the changes since; the status request that confirms a set, and
    // reads the base of the next one, follows it by this much.
    std::chrono::milliseconds writeInterval{20};
    // Identify exchanges at once; more wait in a queue of identifyQueueLimit, beyond that refused.
    std::size_t identifyConcurrency = 4;
    std::size_t identifyQueueLimit = 64;
    std::chrono::milliseconds identifyTimeout{2500};
    // Events waiting for one subscriber; beyond this it gets one Overflow event instead.
    std::size_t subscriberQueueLimit = 4096;
    // Link timings (tests shorten them); the link manager's own when not set.
    std::optional<LinkTimings> linkTimings;
};
