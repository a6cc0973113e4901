#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Starts a program with its standard output and error on `outputFd` (its input stays this
// process's) and no other descriptor of this process, which holds every simulated unit's sockets.
// Throws std::runtime_error.
pid_t spawnWithOutputTo(const std::vector<std::string>& arguments, int outputFd);

// The real `oru serve` in a child process, so the CPU time and memory the benchmark reads are the
// server's alone. It listens on 127.0.0.1 at a port the system picks, keeps its show in the given
// folder and scans only the targets it is given.
class ServeProcess
{
public:
    struct Usage
    {
        double cpuSeconds = 0; // user + system since the process started
        long rssKiB = 0;
        long peakRssKiB = 0;
    };

    // Starts the server and waits until it says where it listens; throws std::runtime_error.
    ServeProcess(const std::string& program, const std::string& folder,
                 const std::vector<std::string>& targets);
    ~ServeProcess(); // stops it if still running

    pid_t pid() const { return child; }
    uint16_t port() const { return listening; }
    Usage usage() const;
    // CPU seconds of each of its threads now, by "name (id)".
    std::map<std::string, double> threadCpuSeconds() const;
    std::string logText() const;

    // SIGTERM, then waits; the exit status as waitpid gives it, or -1 when it had to be killed.
    int stop(std::chrono::seconds patience = std::chrono::seconds(10));

private:
    std::string logFile;
    pid_t child = -1;
    uint16_t listening = 0;
};
