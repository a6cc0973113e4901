/*
 * Turns a machine's interface list into the addresses a scan probes, in two separate steps that
 * share no state. The first filters the list down to distinct IPv4 texts; the second parses each
 * text and expands it into the other hosts of its block. An entry that cannot be used is skipped,
 * so one bad address does not cost the rest.
 */
#include "discovery/ProbeAddresses.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

namespace
{
constexpr int firstHost = 1;
constexpr int lastHost = 254;

// Accepts exactly four groups of one to three digits, each at most 255; leading zeros are read as
// decimal, so "010" gives 10.
std::optional<std::array<int, 4>> parseDottedQuad(const std::string& text)
{
    std::array<int, 4> octets{};
    std::size_t position = 0;
    for (std::size_t index = 0; index < octets.size(); ++index)
    {
        if (index > 0)
        {
            if (position >= text.size() || text[position] != '.')
                return std::nullopt;
            ++position;
        }
        const std::size_t start = position;
        int value = 0;
        // The three-digit cap keeps value at 999 or less. A fourth digit stays unread and fails
        // the next dot check or the end check.
        while (position < text.size() && text[position] >= '0' && text[position] <= '9' &&
               position - start < 3)
            value = value * 10 + (text[position++] - '0');
        if (position == start || value > 255)
            return std::nullopt;
        octets[index] = value;
    }
    if (position != text.size())
        return std::nullopt;
    return octets;
}
} // namespace

std::vector<std::string> collectOwnAddresses(const std::vector<InterfaceAddress>& interfaces)
{
    std::vector<std::string> own;
    try
    {
        for (const auto& entry : interfaces)
        {
            if (entry.family != AF_INET)
                continue;
            // Printed before the filter, so loopback and repeated addresses show up too.
            std::printf("Interface: %s\tAddress: %s (LoopBack: %d)\n", entry.name.c_str(), entry.ipv4.c_str(),
                        entry.loopback ? 1 : 0);
            const bool usable = !entry.loopback && entry.ipv4.find('.') != std::string::npos;
            if (usable && std::find(own.begin(), own.end(), entry.ipv4) == own.end())
                own.push_back(entry.ipv4);
        }
    }
    catch (const std::exception&)
    {
        // Whatever was collected before the failure still gets scanned.
    }
    std::fflush(stdout);
    return own;
}

std::vector<std::string> buildProbeAddresses(const std::vector<std::string>& ownAddresses)
{
    std::vector<std::string> candidates;
    candidates.reserve(ownAddresses.size() * (lastHost - firstHost + 1));
    for (const auto& own : ownAddresses)
    {
        const auto octets = parseDottedQuad(own);
        if (!octets)
            continue;
        try
        {
            // Built from the parsed numbers, which drops leading zeros.
            const std::string prefix = std::to_string((*octets)[0]) + "." + std::to_string((*octets)[1]) +
                                       "." + std::to_string((*octets)[2]) + ".";
            for (int host = firstHost; host <= lastHost; ++host)
            {
                if (host != (*octets)[3])
                    candidates.push_back(prefix + std::to_string(host));
            }
        }
        catch (const std::exception&)
        {
            // The rest of this block is lost; the other blocks are still built.
        }
    }
    return candidates;
}
