#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Many live-event clients (WebSocket /api/ws) on one thread of their own, as many pages watching
// the same server. Each notes when the one "state" event the benchmark waits for reached it.
//
// A client only looks for the awaited unit and attenuation code in the text of each message rather
// than parsing every event, so its own work adds as little as possible to the times measured.
class LiveClients
{
public:
    using Clock = std::chrono::steady_clock;

    // Connects `count` clients; throws std::runtime_error when one cannot connect.
    LiveClients(uint16_t port, int count);
    ~LiveClients(); // closes them

    // True once every client has had its first whole state ("sync").
    bool waitForSync(std::chrono::milliseconds timeout);

    // Awaits the "state" event that reports this attenuation code for this unit (MAC text).
    void expect(const std::string& mac, int attenuationCode);
    // When the awaited event reached each client that got it within the time; fewer than the
    // clients' count when some did not.
    std::vector<Clock::time_point> arrivals(std::chrono::milliseconds timeout);

    std::size_t count() const { return sessions.size(); }
    std::size_t open() const;
    uint64_t messages() const;
    uint64_t syncs() const; // more than one per client: the server resent the whole state to a client behind

    void close();

private:
    struct Session;
    void read(const std::shared_ptr<Session>& session);
    void onMessage(Session& session, const std::string& text);

    boost::asio::io_context io;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::vector<std::shared_ptr<Session>> sessions;
    std::thread thread;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::string awaitedMac;  // `"mac":"..."` as it appears in an event
    std::string awaitedCode; // `"attenuationCode":N`
    std::vector<std::optional<Clock::time_point>> arrived;
    std::size_t arrivedCount = 0;
    uint64_t messageCount = 0;
    uint64_t syncCount = 0;
    std::size_t clientsSynced = 0;
    std::size_t openCount = 0;
};
