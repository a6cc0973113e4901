#include "log/NonBlockingLineSink.h"

#include "log/FileLog.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace
{
using Clock = std::chrono::steady_clock;

// While running, the writer waits for its descriptor in slices of this length so that it notices the
// sink's end.
constexpr std::chrono::milliseconds pollSlice{100};

// How much longer than its shutdown limit destruction waits for the writer before leaving it behind.
constexpr std::chrono::milliseconds abandonGrace{500};
} // namespace

struct NonBlockingLineSink::State
{
    State(int callerFd, size_t queueCapacity, FileLog* alsoLogTo)
        : capacity(std::max<size_t>(queueCapacity, 1)), logger(alsoLogTo)
    {
        if (callerFd < 0)
            return;
        fd = ::fcntl(callerFd, F_DUPFD_CLOEXEC, 0);
        struct stat info
        {
        };
        isSocket = fd >= 0 && ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
    }

    ~State()
    {
        if (fd >= 0)
            ::close(fd);
    }

    const size_t capacity;

    // Only the writer thread uses these after construction.
    int fd = -1;
    bool isSocket = false;

    std::mutex mutex; // guards what follows; never held during I/O
    std::condition_variable wake;
    std::condition_variable finished;
    std::deque<std::string> queue;
    std::uint64_t droppedSinceReport = 0;
    std::uint64_t droppedTotal = 0;
    bool stopping = false;
    Clock::time_point deadline;
    bool done = false;

    std::mutex loggerMutex; // held while the logger is used, so that destruction can take it away
    FileLog* logger;

    // How long the writer may wait for its descriptor now; zero once a shutdown's deadline has passed.
    std::chrono::milliseconds writeWait()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!stopping)
            return pollSlice;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return std::clamp(left, std::chrono::milliseconds(0), pollSlice);
    }

    bool pastDeadline()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return stopping && Clock::now() >= deadline;
    }

    void closeDescriptor()
    {
        ::close(fd);
        fd = -1;
    }

    // Writes in pieces of at most PIPE_BUF bytes, each once poll() says the descriptor takes data: a pipe
    // then takes the piece whole without blocking. Gives up on the rest when a shutdown's deadline passes.
    void writeToDescriptor(const std::string& text)
    {
        const char* data = text.data();
        size_t left = text.size();
        while (left > 0 && fd >= 0)
        {
            pollfd ready{fd, POLLOUT, 0};
            const int polled = ::poll(&ready, 1, static_cast<int>(writeWait().count()));
            if (polled < 0 && errno != EINTR)
                return closeDescriptor();
            if (polled <= 0)
            {
                if (pastDeadline())
                    return;
                continue;
            }
            if ((ready.revents & POLLNVAL) != 0)
                return closeDescriptor();

            const auto piece = std::min<size_t>(left, PIPE_BUF);
            const auto written =
                isSocket ? ::send(fd, data, piece, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(fd, data, piece);
            if (written < 0)
            {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                    continue;
                return closeDescriptor(); // the reader is gone (EPIPE) or the descriptor is broken
            }
            data += written;
            left -= static_cast<size_t>(written);
        }
    }

    void writeToLogger(const std::deque<std::string>& lines, const std::string& droppedReport)
    {
        std::lock_guard<std::mutex> lock(loggerMutex);
        if (logger == nullptr)
            return;
        for (const auto& line : lines)
            logger->log(line.c_str());
        if (!droppedReport.empty())
            logger->log(droppedReport.c_str());
    }

    void run()
    {
        // A pipe whose reader has gone would raise SIGPIPE, which ends the process unless handled. Blocked in
        // this thread only, it leaves write() to fail with EPIPE.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

        std::deque<std::string> batch;
        for (;;)
        {
            std::uint64_t dropped = 0;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [this] { return !queue.empty() || droppedSinceReport > 0 || stopping; });
                if (queue.empty() && droppedSinceReport == 0)
                    break; // stopping, and everything is written
                batch.swap(queue);
                dropped = std::exchange(droppedSinceReport, 0);
            }

            // The drops happened while the queue was full, so after every line of this batch.
            const auto droppedReport =
                dropped > 0 ? std::to_string(dropped) + " log lines dropped" : std::string();
            writeToLogger(batch, droppedReport);
            if (fd >= 0)
            {
                std::string text;
                for (const auto& line : batch)
                    text.append(line).push_back('\n');
                if (!droppedReport.empty())
                    text.append(droppedReport).push_back('\n');
                writeToDescriptor(text);
            }
            batch.clear();
        }

        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        finished.notify_all();
    }
};

NonBlockingLineSink::NonBlockingLineSink(int fd, size_t capacity, FileLog* alsoLogTo,
                                         std::chrono::milliseconds limit)
    : state(std::make_shared<State>(fd, capacity, alsoLogTo)), shutdownLimit(limit)
{
    writer = std::thread([shared = state] { shared->run(); });
}

NonBlockingLineSink::~NonBlockingLineSink()
{
    bool writerFinished = false;
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->stopping = true;
        state->deadline = Clock::now() + shutdownLimit;
        state->wake.notify_one();
        writerFinished =
            state->finished.wait_until(lock, state->deadline + abandonGrace, [this] { return state->done; });
    }
    if (writerFinished)
    {
        writer.join();
        return;
    }

    // The writer is still inside a write() that poll() said would not block: a terminal held by flow control
    // takes less than a whole piece and then blocks until it is released. Waiting could hang this thread for
    // ever, and a blocked write() cannot be cancelled, so the writer is left behind. It owns the queue and
    // its own duplicate of the descriptor (both in the shared state), so it can finish on its own; only the
    // logger, which may not outlive this sink, is taken away from it first.
    {
        std::lock_guard<std::mutex> lock(state->loggerMutex);
        state->logger = nullptr;
    }
    writer.detach();
}

bool NonBlockingLineSink::push(std::string line)
{
    std::unique_lock<std::mutex> lock(state->mutex);
    if (state->queue.size() >= state->capacity)
    {
        ++state->droppedSinceReport;
        ++state->droppedTotal;
        return false;
    }
    const bool wasEmpty = state->queue.empty();
    state->queue.push_back(std::move(line));
    lock.unlock();
    // The writer only ever waits on an empty queue.
    if (wasEmpty)
        state->wake.notify_one();
    return true;
}

std::uint64_t NonBlockingLineSink::droppedLines() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->droppedTotal;
}
