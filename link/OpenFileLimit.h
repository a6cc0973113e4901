#pragma once

#include <cstddef>
#include <string>

// The most control links one process is built to hold at once (one socket each).
constexpr std::size_t MaxControlLinks = 1000;

// Descriptors a process needs for this many control links, with room for its own files, standard
// streams, a scan's first probes and the framework's descriptors.
constexpr std::size_t descriptorsForLinks(std::size_t links)
{
    return links + 128;
}

// The open-descriptor limits of the process after raiseOpenFileLimit, against what it needs.
struct OpenFileLimit
{
    std::size_t soft = 0; // in force now; unlimitedDescriptors when there is no limit
    std::size_t hard = 0;
    std::size_t wanted = 0;

    static constexpr std::size_t unlimitedDescriptors = static_cast<std::size_t>(-1);

    bool enough() const { return soft >= wanted; }
    // Why the process may run out of descriptors and what to raise; empty when the limit is enough.
    std::string shortfallText(const std::string& purpose) const;
};

// Raises the soft limit on open descriptors (RLIMIT_NOFILE) to the hard limit, never lowering it; a
// process without a framework that does it keeps the shell's limit, often 1024. wanted is what the
// caller needs, for the report only.
OpenFileLimit raiseOpenFileLimit(std::size_t wanted);
