/*
 * Gathers CPU time, start time, threads, memory and descriptor figures from /proc and the system's
 * limits and writes them as metric families. write() asks each helper in turn and leaves out a
 * family whose source gave nothing, so one unreadable source does not cost the others. Nothing is
 * cached: each call reads afresh.
 */
#include "server/ProcessFigures.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace ProcessFigures
{
namespace
{
// Fields of /proc/self/stat after the command name: 14 utime, 15 stime, 20 threads, 22 starttime.
struct Stat
{
    double cpuSeconds = 0;
    double threads = 0;
    double startTicks = 0;
    // Stays false until every field has been parsed, so a partial read is not taken for real
    // zeros.
    bool read = false;
};

Stat readStat()
{
    Stat stat;
    std::ifstream file("/proc/self/stat");
    std::string line;
    if (!std::getline(file, line))
        return stat;
    // The command name stands in parentheses and may itself hold blanks or a ')', so the last one
    // marks its end.
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return stat;
    // Skips the parenthesis and the blank after it. From here field n is values[n - 3], so field
    // 14 is values[11] and field 22, the last one needed, is values[19].
    std::istringstream fields(line.substr(close + 2));
    std::vector<std::string> values;
    for (std::string value; fields >> value;)
        values.push_back(value);
    // values[0] is field 3 (state).
    if (values.size() < 20)
        return stat;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    // Clock ticks to seconds: 250 user and 50 system ticks at 100 ticks a second make 3 seconds.
    stat.cpuSeconds = (std::stod(values[11]) + std::stod(values[12])) / ticks;
    stat.threads = std::stod(values[17]);
    stat.startTicks = std::stod(values[19]) / ticks;
    stat.read = true;
    return stat;
}

double bootTime()
{
    std::ifstream file("/proc/stat");
    for (std::string key; file >> key;)
    {
        if (key == "btime")
        {
            double seconds = 0;
            file >> seconds;
            return seconds;
        }
        // Drops the rest of the line, so that the next word read is again a key.
        file.ignore(1 << 20, '\n');
    }
    return 0;
}

int openDescriptors()
{
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr)
        return -1;
    int count = 0;
    while (const dirent* entry = readdir(folder))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(folder);
    // Three open files and the folder itself count as 4, which gives 3.
    return count - 1; // the descriptor of the folder being read
}
} // namespace

void write(MetricsText& text)
{
    const Stat stat = readStat();
    if (stat.read)
    {
        text.family("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.");
        text.sample("process_cpu_seconds_total", {}, stat.cpuSeconds);
        // The start is known relative to boot, so without a boot time there is no epoch time to
        // give.
        if (const double boot = bootTime(); boot > 0)
        {
            text.family("process_start_time_seconds", "gauge",
                        "Start time of the process since unix epoch in seconds.");
            text.sample("process_start_time_seconds", {}, boot + stat.startTicks);
        }
        text.family("oru_process_threads", "gauge", "Threads of the process.");
        text.sample("oru_process_threads", {}, stat.threads);
    }
    std::ifstream statm("/proc/self/statm");
    double sizePages = 0;
    double residentPages = 0;
    if (statm >> sizePages >> residentPages)
    {
        const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
        text.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
        text.sample("process_virtual_memory_bytes", {}, sizePages * page);
        text.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
        text.sample("process_resident_memory_bytes", {}, residentPages * page);
    }
    if (const int open = openDescriptors(); open >= 0)
    {
        text.family("process_open_fds", "gauge", "Number of open file descriptors.");
        text.sample("process_open_fds", {}, open);
    }
    rlimit limit{};
    // An unlimited number of descriptors has no figure to show, so the family is left out.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    {
        text.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
        text.sample("process_max_fds", {}, static_cast<double>(limit.rlim_cur));
    }
}
} // namespace ProcessFigures
