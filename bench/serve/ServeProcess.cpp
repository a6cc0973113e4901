/*
 * Starts the server as a child process, learns its port from what it prints, samples its CPU time
 * and memory from /proc, and ends it with SIGTERM. The child's output goes to a log file, which
 * the constructor polls for the address. The process id ties the methods together: stop() reaps
 * the child and sets the id to -1, so usage figures have to be taken before that.
 */
#include "bench/serve/ServeProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace
{
// Gives an empty string when the file cannot be opened, as for a process that has gone. It reads
// to the end because /proc files report no size.
std::string readWhole(const std::string& path)
{
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}
} // namespace

// The caller keeps outputFd and has to wait for the returned child. A name without a slash is
// looked up in PATH.
pid_t spawnWithOutputTo(const std::vector<std::string>& arguments, int outputFd)
{
    // argv needs writable characters, and its pointers stay valid because the copies are complete
    // before any is taken.
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv;
    for (auto& argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, outputFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&files, outputFd, STDERR_FILENO);
    // Comes after the two dup2 actions, since it closes outputFd too; the child keeps only
    // descriptors 0 to 2.
    posix_spawn_file_actions_addclosefrom_np(&files, STDERR_FILENO + 1);
    pid_t child = -1;
    const int failed = posix_spawnp(&child, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (failed != 0)
        throw std::runtime_error("cannot start " + arguments.front() + ": " + std::strerror(failed));
    return child;
}

ServeProcess::ServeProcess(const std::string& program, const std::string& folder,
                           const std::vector<std::string>& targets)
    : logFile(folder + "/serve.log")
{
    std::vector<std::string> arguments = {program,       "serve",  "--listen",
                                          "127.0.0.1:0", "--show", folder + "/show.json"};
    arguments.insert(arguments.end(), targets.begin(), targets.end());
    const int output = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (output < 0)
        throw std::runtime_error("cannot write " + logFile);
    // The server scans only the benchmark's targets, never this machine's networks.
    setenv("ORU_NO_LOCAL_NETWORKS", "1", 1);
    try
    {
        child = spawnWithOutputTo(arguments, output);
    }
    catch (...)
    {
        ::close(output);
        throw;
    }
    ::close(output);

    // "oru: serving http://127.0.0.1:PORT/ ..." names the port the system gave it.
    const std::string marker = "serving http://127.0.0.1:";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline)
    {
        const std::string text = readWhole(logFile);
        const auto at = text.find(marker);
        if (at != std::string::npos && text.find('/', at + marker.size()) != std::string::npos)
        {
            listening = static_cast<uint16_t>(std::stoi(text.substr(at + marker.size())));
            return;
        }
        if (waitpid(child, nullptr, WNOHANG) == child)
        {
            child = -1;
            throw std::runtime_error("oru serve ended at start:\n" + text);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The destructor does not run for a constructor that throws, so the child has to be ended
    // here.
    stop();
    throw std::runtime_error("oru serve did not say where it listens:\n" + readWhole(logFile));
}

ServeProcess::~ServeProcess()
{
    stop();
}

namespace
{
// User + system CPU seconds from the text of a /proc stat file, and the thread's or process's name.
std::pair<std::string, double> cpuOfStat(const std::string& stat)
{
    // The fields after the name, which may hold spaces; utime and stime are fields 14 and 15.
    const auto nameStart = stat.find('(');
    // Searches from the end, as the name can contain a parenthesis itself.
    const auto nameEnd = stat.rfind(')');
    if (nameStart == std::string::npos || nameEnd == std::string::npos || nameEnd < nameStart)
        return {};
    // Skips the parenthesis and the space, so the first field read is number 3. With 100 ticks a
    // second, a utime of 250 and an stime of 50 give 3 s.
    std::istringstream fields(stat.substr(nameEnd + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index)
        if (index >= 14)
            ticks += std::stod(field);
    return {stat.substr(nameStart + 1, nameEnd - nameStart - 1),
            ticks / static_cast<double>(sysconf(_SC_CLK_TCK))};
}
} // namespace

ServeProcess::Usage ServeProcess::usage() const
{
    Usage usage;
    const std::string process = "/proc/" + std::to_string(child);
    usage.cpuSeconds = cpuOfStat(readWhole(process + "/stat")).second;
    std::istringstream status(readWhole(process + "/status"));
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("VmRSS:", 0) == 0)
            usage.rssKiB = std::stol(line.substr(6));
        else if (line.rfind("VmHWM:", 0) == 0)
            usage.peakRssKiB = std::stol(line.substr(6));
    }
    return usage;
}

std::map<std::string, double> ServeProcess::threadCpuSeconds() const
{
    std::map<std::string, double> threads;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/task", error))
    {
        const auto [name, seconds] = cpuOfStat(readWhole(task.path().string() + "/stat"));
        // The id keeps threads of the same name apart. A thread that ended since the listing gives
        // an empty name and 0 s.
        threads[name + " (" + task.path().filename().string() + ")"] = seconds;
    }
    return threads;
}

std::string ServeProcess::logText() const
{
    return readWhole(logFile);
}

int ServeProcess::stop(std::chrono::seconds patience)
{
    // Also covers a second call. Given -1, kill() would signal every process this user may signal.
    if (child <= 0)
        return 0;
    kill(child, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (waitpid(child, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            // SIGKILL cannot be caught, so the wait that follows ends; -1 tells the caller that
            // the server did not stop in time.
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            child = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    child = -1;
    return status;
}
