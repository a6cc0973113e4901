#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

class FileLog;

// Takes log lines from any thread and writes them from a thread of its own, so that whoever logs never waits
// for a terminal, a pipe or a disk: a network thread that reports bad input keeps serving even when
// standard error is a terminal paused with Ctrl-S or a pipe that nobody reads.
//
// Lines wait in a bounded queue. When it is full, new lines are dropped and counted, and the writer later
// writes "N log lines dropped" where they would have been. Each line goes to a file descriptor with '\n'
// appended and, when given, to a FileLog (which adds its timestamp).
//
// Use, for example in a server whose messages go to standard error and to its own log file:
//
//     NonBlockingLineSink messages(STDERR_FILENO, NonBlockingLineSink::defaultCapacity, &serverLog);
//     ...
//     messages.push("oru: " + line); // from any thread, returns at once
//
// Destroy the sink only when nothing pushes any more. The FileLog must outlive the sink (a process-wide
// one does); the file descriptor need not: the sink writes to its own duplicate of it.
class NonBlockingLineSink final
{
public:
    static constexpr size_t defaultCapacity = 1024;
    static constexpr std::chrono::milliseconds defaultShutdownLimit{1000};

    // fd: where the lines are written, or -1 for none. capacity: the most lines that wait (at least 1; the
    // writer may hold as many again that it is writing). alsoLogTo: a FileLog that gets every line too, or
    // null. shutdownLimit: how long destruction may spend writing the lines still queued.
    explicit NonBlockingLineSink(int fd, size_t capacity = defaultCapacity, FileLog* alsoLogTo = nullptr,
                                 std::chrono::milliseconds shutdownLimit = defaultShutdownLimit);

    // Writes what is queued, for at most shutdownLimit; lines that cannot be written by then are lost.
    ~NonBlockingLineSink();

    // Queues one line, given without its line end. Never waits for I/O; returns false when the line was
    // dropped because the queue was full.
    bool push(std::string line);

    // Lines dropped since the sink was made.
    std::uint64_t droppedLines() const;

private:
    struct State;
    std::shared_ptr<State> state; // shared with the writer thread, which may outlive the sink (see the .cpp)
    std::chrono::milliseconds shutdownLimit;
    std::thread writer;

    NonBlockingLineSink(const NonBlockingLineSink&) = delete;
    NonBlockingLineSink& operator=(const NonBlockingLineSink&) = delete;
};
