/*
 * Raises the process's soft descriptor limit as far as the hard one allows, records both limits
 * beside the number wanted, and words the shortfall when that is not enough.
 */
#include "link/OpenFileLimit.h"

#include <sys/resource.h>

#include <algorithm>

namespace
{
std::size_t countOf(rlim_t value)
{
    // The largest size_t stands for no limit, so enough() holds whatever is wanted.
    return value == RLIM_INFINITY ? OpenFileLimit::unlimitedDescriptors : static_cast<std::size_t>(value);
}
} // namespace

std::string OpenFileLimit::shortfallText(const std::string& purpose) const
{
    if (enough())
        return {};
    const std::string limitText =
        std::to_string(soft) + (hard > soft ? " (hard " + std::to_string(hard) + ")" : "");
    return "the open-file limit is " + limitText + ", below the " + std::to_string(wanted) +
           " descriptors that " + purpose +
           " need; raise the hard limit (ulimit -Hn as root, or LimitNOFILE= "
           "of a service)";
}

OpenFileLimit raiseOpenFileLimit(std::size_t wanted)
{
    OpenFileLimit result;
    result.wanted = wanted;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return result; // nothing known: reported as not enough
    if (limit.rlim_cur != RLIM_INFINITY &&
        (limit.rlim_max == RLIM_INFINITY || limit.rlim_cur < limit.rlim_max))
    {
        // Changed on a copy, so a refused setrlimit leaves limit with the values still in force.
        // With soft 256, hard unlimited and wanted 1128 it asks for 1128; a soft limit of 4096
        // would stay.
        rlimit raised = limit;
        // An unlimited hard limit still has the kernel's ceiling for descriptors: ask for what is needed.
        raised.rlim_cur = limit.rlim_max != RLIM_INFINITY
                              ? limit.rlim_max
                              : std::max<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(wanted));
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    result.soft = countOf(limit.rlim_cur);
    result.hard = countOf(limit.rlim_max);
    return result;
}
