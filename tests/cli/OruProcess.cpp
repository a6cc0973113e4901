/*
 * Starts the program at ORU_CLI_PATH as a child with its standard output and error on two pipes,
 * and collects what it writes. The constructor takes one of two start paths and keeps only the
 * read ends; readLine and finish then call pump, which appends to stdoutText and stderrText and
 * marks a finished pipe with -1. A positive pid means a child not yet reaped, and signal and the
 * destructor act on that alone. runOru wraps the whole sequence for commands that end by
 * themselves.
 */
#include "OruProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace
{
// fork and exec for what posix_spawn cannot do: limits of the child. Between the two only
// async-signal-safe calls, as the test process has threads.
pid_t startLimited(char* const argv[], int out, int err, unsigned descriptorLimit)
{
    const pid_t child = fork();
    if (child != 0)
        return child;
    // Opened while the old limit holds: with many descriptors open in the test process, the lowest
    // free number could lie above the new one.
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull < 0 || dup2(devNull, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
        dup2(err, STDERR_FILENO) < 0)
        _exit(127);
    close_range(3, ~0U, 0);
    const rlimit limit{descriptorLimit, descriptorLimit};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        _exit(127);
    execve(ORU_CLI_PATH, argv, environ);
    // Reached only if execve fails. The constructor sees a successful fork, so the failure shows
    // up as exit code 127.
    _exit(127);
}
} // namespace

OruProcess::OruProcess(const std::vector<std::string>& arguments, const OruLaunch& launch)
{
    int out[2];
    int err[2];
    // Close-on-exec keeps these four descriptors out of the program; the copies dup2 makes on 1
    // and 2 lack the flag and stay open.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    std::vector<std::string> all = {ORU_CLI_PATH};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : all)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // Whatever a test asks, the program never scans this machine's own networks.
    setenv("ORU_NO_LOCAL_NETWORKS", "1", 1);
    int failed = 0;
    if (launch.descriptorLimit)
    {
        pid = startLimited(argv.data(), out[1], err[1], *launch.descriptorLimit);
        failed = pid < 0 ? errno : 0;
    }
    else
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        failed = posix_spawn(&pid, ORU_CLI_PATH, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
    }
    ::close(out[1]);
    ::close(err[1]);
    stdoutPipe = out[0];
    stderrPipe = err[0];
    if (failed != 0)
    {
        pid = -1;
        throw std::runtime_error("cannot start " ORU_CLI_PATH);
    }
}

OruProcess::~OruProcess()
{
    if (pid > 0)
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (stdoutPipe >= 0)
        ::close(stdoutPipe);
    if (stderrPipe >= 0)
        ::close(stderrPipe);
}

bool OruProcess::pump(std::chrono::milliseconds wait)
{
    pollfd fds[2] = {{stdoutPipe, POLLIN, 0}, {stderrPipe, POLLIN, 0}};
    const nfds_t count = 2;
    if (stdoutPipe < 0 && stderrPipe < 0)
        return false;
    // A timeout or an interrupted poll also counts as true: a pipe is still open and the caller
    // decides by its deadline whether to go on.
    if (poll(fds, count, static_cast<int>(wait.count())) <= 0)
        return true;
    int* pipes[2] = {&stdoutPipe, &stderrPipe};
    std::string* texts[2] = {&stdoutText, &stderrText};
    for (int i = 0; i < 2; ++i)
    {
        if (*pipes[i] < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        char chunk[4096];
        // One read per ready pipe, so 10000 waiting bytes take three calls. After a hang-up the
        // remaining data still comes first, then 0, which closes the pipe.
        const ssize_t n = ::read(*pipes[i], chunk, sizeof chunk);
        if (n > 0)
            texts[i]->append(chunk, static_cast<std::size_t>(n));
        else
        {
            ::close(*pipes[i]);
            *pipes[i] = -1;
        }
    }
    return true;
}

std::optional<std::string> OruProcess::readLine(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        // Buffered lines are looked for before deadline and pipe state, so they are still returned
        // after the program has closed its output. A last line without a newline stays in out()
        // but is never returned.
        if (const auto end = stdoutText.find('\n', linesTaken); end != std::string::npos)
        {
            std::string line = stdoutText.substr(linesTaken, end - linesTaken);
            linesTaken = end + 1;
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || stdoutPipe < 0 || !pump(std::min(left, std::chrono::milliseconds(50))))
        {
            if (left.count() <= 0 || stdoutPipe < 0)
                return std::nullopt;
        }
    }
}

int OruProcess::finish(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid > 0 && std::chrono::steady_clock::now() < deadline)
    {
        pump(std::chrono::milliseconds(20));
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
        {
            pid = -1;
            // Death by a signal is mapped as shells do it: SIGKILL, 9, gives 137.
            exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }
    while (pump(std::chrono::milliseconds(0)) && (stdoutPipe >= 0 || stderrPipe >= 0))
    {
    }
    return pid > 0 ? -1 : exitCode;
}

void OruProcess::signal(int number)
{
    if (pid > 0)
        kill(pid, number);
}

OruResult runOru(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout,
                 const OruLaunch& launch)
{
    const auto start = std::chrono::steady_clock::now();
    OruProcess process(arguments, launch);
    OruResult result;
    result.exitCode = process.finish(timeout);
    result.out = process.out();
    result.err = process.err();
    result.elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return result;
}
