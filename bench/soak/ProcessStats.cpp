/*
 * Turns the kernel's account of this process into plain numbers. The whole-process figures come
 * from one call that reads the status file, counts open descriptors and asks getrusage for CPU
 * time. Per-thread CPU time takes two steps: the caller collects thread ids, keeps the ones it
 * cares about, and later passes that set back to have their time summed. Times are totals since
 * each thread or the process began, so a rate needs two readings.
 */
#include "bench/soak/ProcessStats.h"

#include <sys/resource.h>
#include <unistd.h>

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>

namespace processstats
{
namespace
{
// Names starting with a dot are skipped, which leaves out "." and "..".
int countEntries(const char* directory)
{
    DIR* dir = opendir(directory);
    if (!dir)
        return 0;
    int count = 0;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count;
}

// The colon check keeps a key from matching a longer name that starts with it. "VmRSS:   5120 kB"
// gives 5120, since stol skips blanks and stops at the unit; a key not found gives 0.
long statusValue(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() && line[key.size()] == ':')
            return std::stol(line.substr(key.size() + 1));
    return 0;
}

double seconds(const timeval& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}
} // namespace

Snapshot now()
{
    Snapshot snapshot;
    snapshot.rssKiB = statusValue("VmRSS");
    snapshot.threads = static_cast<int>(statusValue("Threads"));
    // The directory listing holds one descriptor of its own while it counts.
    snapshot.fileDescriptors = countEntries("/proc/self/fd") - 1;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    snapshot.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return snapshot;
}

std::set<pid_t> threadIds()
{
    std::set<pid_t> ids;
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return ids;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ids.insert(static_cast<pid_t>(std::stol(entry->d_name)));
    closedir(dir);
    return ids;
}

double threadCpuSeconds(const std::set<pid_t>& threads)
{
    static const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
    double total = 0;
    for (const pid_t tid : threads)
    {
        std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The command name may hold spaces; the fields after it are plain numbers.
        const auto nameEnd = text.rfind(')');
        // An ended thread has no stat file, so the text is empty and adds nothing.
        if (nameEnd == std::string::npos)
            continue;
        // Skips the bracket and the blank after it, so the first field read is the state.
        std::istringstream fields(text.substr(nameEnd + 2));
        std::string field;
        unsigned long utime = 0, stime = 0;
        // After the name: state (3) ... utime is field 14, stime field 15.
        for (int index = 3; index <= 15 && fields >> field; ++index)
        {
            if (index == 14)
                utime = std::stoul(field);
            else if (index == 15)
                stime = std::stoul(field);
        }
        total += static_cast<double>(utime + stime) / ticksPerSecond;
    }
    return total;
}
} // namespace processstats
