/*
 * Runs a table of interface lists through the two steps that prepare a scan: collecting the
 * machine's own addresses, which also prints them, and building the addresses to probe from that
 * result. The cases pin down order, duplicates, loopback, IPv6 and malformed text.
 */
#include "discovery/ProbeAddresses.h"
#include "tests/discovery/DiscoveryTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

using discoverytest::ethernet;

namespace
{
// Hosts 1..254 of a /24 prefix such as "192.168.1.", without `skip`.
std::vector<std::string> blockOf(const std::string& prefix, int skip)
{
    std::vector<std::string> hosts;
    // Host numbers 0 and 255 are left out anyway, so skipping 10 leaves 253 entries while skipping
    // 0 leaves all 254.
    for (int host = 1; host <= 254; ++host)
        if (host != skip)
            hosts.push_back(prefix + std::to_string(host));
    return hosts;
}

// Keeps order and duplicates: two blocks of 253 hosts give 506 entries, with shared hosts
// appearing twice.
std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}
} // namespace

TEST(ProbeAddressesTest, InterfaceListsBecomeOwnAddressesAndTheirBlocks)
{
    struct Case
    {
        const char* name;
        std::vector<InterfaceAddress> interfaces;
        std::string printed;
        std::vector<std::string> own;
        std::vector<std::string> candidates;
    };
    // In the last case the malformed texts are still printed and kept as own addresses; they only
    // drop out in the second step, where they yield no block. In the case before it, each own
    // address is missing from its own block but present in the other's, so both are probed.
    const std::vector<Case> cases{
        {"one address",
         {ethernet("en0", "192.168.1.10")},
         "Interface: en0\tAddress: 192.168.1.10 (LoopBack: 0)\n",
         {"192.168.1.10"},
         blockOf("192.168.1.", 10)},
        {"host part zero keeps all 254 hosts",
         {ethernet("en0", "10.0.0.0")},
         "Interface: en0\tAddress: 10.0.0.0 (LoopBack: 0)\n",
         {"10.0.0.0"},
         blockOf("10.0.0.", 0)},
        {"IPv6 and address-less entries print nothing",
         {{"en0", AF_INET6, "", false}, {"en1", -1, "", false}},
         "",
         {},
         {}},
        {"same address twice is used once",
         {ethernet("en0", "192.168.1.10"), ethernet("en1", "192.168.1.10")},
         "Interface: en0\tAddress: 192.168.1.10 (LoopBack: 0)\n"
         "Interface: en1\tAddress: 192.168.1.10 (LoopBack: 0)\n",
         {"192.168.1.10"},
         blockOf("192.168.1.", 10)},
        {"loopback is printed but not scanned",
         {{"lo", AF_INET, "127.0.0.1", true}, {"lo", AF_INET6, "", true}},
         "Interface: lo\tAddress: 127.0.0.1 (LoopBack: 1)\n",
         {},
         {}},
        {"two addresses of one block probe each other",
         {ethernet("en0", "192.168.1.10"), ethernet("en1", "192.168.1.11")},
         "Interface: en0\tAddress: 192.168.1.10 (LoopBack: 0)\n"
         "Interface: en1\tAddress: 192.168.1.11 (LoopBack: 0)\n",
         {"192.168.1.10", "192.168.1.11"},
         joined(blockOf("192.168.1.", 10), blockOf("192.168.1.", 11))},
        {"text that is not a dotted quad is skipped",
         {ethernet("en0", "10.1.2"), ethernet("en1", "10.1.2.300"), ethernet("en2", "172.16.5.254")},
         "Interface: en0\tAddress: 10.1.2 (LoopBack: 0)\n"
         "Interface: en1\tAddress: 10.1.2.300 (LoopBack: 0)\n"
         "Interface: en2\tAddress: 172.16.5.254 (LoopBack: 0)\n",
         {"10.1.2", "10.1.2.300", "172.16.5.254"},
         blockOf("172.16.5.", 254)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Capture covers just the collecting step, the one whose output is compared.
        testing::internal::CaptureStdout();
        const auto own = collectOwnAddresses(c.interfaces);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(own, c.own);
        // Takes the collected list, not the expected one, so the two steps are tested as a chain.
        EXPECT_EQ(buildProbeAddresses(own), c.candidates);
    }
}
