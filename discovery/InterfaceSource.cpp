/*
 * Lists this machine's addresses by walking the chain from getifaddrs and copying each entry, so
 * that nothing refers to the system's list once it is freed.
 */
#include "discovery/InterfaceSource.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <memory>

InterfaceSource systemInterfaceSource()
{
    return []
    {
        std::vector<InterfaceAddress> list;
        ifaddrs* first = nullptr;
        if (getifaddrs(&first) != 0)
            return list;
        // Frees the list on every way out, also when building an item throws.
        const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(first, freeifaddrs);

        for (const ifaddrs* entry = first; entry != nullptr; entry = entry->ifa_next)
        {
            InterfaceAddress item;
            item.name = entry->ifa_name != nullptr ? entry->ifa_name : "";
            item.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
            // An entry without an address keeps family -1; an IPv6 entry gets its family but an
            // empty ipv4.
            if (entry->ifa_addr != nullptr)
            {
                item.family = entry->ifa_addr->sa_family;
                if (item.family == AF_INET)
                    item.ipv4 = inet_ntoa(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
            }
            list.push_back(std::move(item));
        }
        return list;
    };
}
