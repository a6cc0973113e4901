#pragma once

#include <set>
#include <sys/types.h>

// What the kernel says about this process: memory, open files, threads and CPU time, read from
// /proc/self. For benchmarks and soak runs on Linux.
namespace processstats
{
struct Snapshot
{
    long rssKiB = 0;
    int fileDescriptors = 0;
    int threads = 0;
    double cpuSeconds = 0; // user + system of the whole process
};

Snapshot now();

// The process's threads by kernel id.
std::set<pid_t> threadIds();
// User + system CPU seconds spent by these threads of this process (threads that ended count 0).
double threadCpuSeconds(const std::set<pid_t>& threads);
} // namespace processstats
