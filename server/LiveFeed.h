#pragma once

#include "unit/UnitHub.h"
#include "unit/UnitMirror.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The model's events as the web's live stream: each event becomes one JSON line, numbered in order,
// made once and shared by every client. The last events are kept, so a client that reconnects with
// the last number it saw gets what it missed; one that missed more, or that fell behind, gets the
// whole state instead ("sync"). It also keeps a copy of the units for the API's reads.
//
// Runs on a strand of its own; clients get their lines posted to their own executors, in order.
class LiveFeed : public std::enable_shared_from_this<LiveFeed>
{
public:
    using Json = nlohmann::ordered_json;
    using Line = std::shared_ptr<const std::string>;
    // `isSync`: the line is a whole state ("sync"), which replaces everything before it.
    using Deliver = std::function<void(Line line, bool isSync)>;

    static std::shared_ptr<LiveFeed> create(boost::asio::io_context& io, std::shared_ptr<UnitHub> hub,
                                            std::size_t historyLimit);
    LiveFeed(boost::asio::io_context& io, std::shared_ptr<UnitHub> unitHub, std::size_t linesKept);

    void start();
    // Ends the subscription and forgets every client; `then` runs on the feed's strand afterwards.
    void stop(std::function<void()> then = nullptr);

    // This run of the server: numbers from another run mean nothing here.
    const std::string& instance() const { return runId; }

    // A new client: "hello", then the events after `since` when they are still kept and `instance`
    // is this run's, else a "sync"; then every event. `deliver` runs on `executor`.
    void attach(uint64_t clientId, boost::asio::any_io_executor executor, Deliver deliver,
                std::optional<uint64_t> since, const std::string& sinceInstance, const std::string& role);
    void detach(uint64_t clientId);
    // The client fell behind and dropped what it had queued: a new "sync" goes to it.
    void resync(uint64_t clientId);

    // An event of the server's own ("command", "show"): numbered and sent like the model's.
    void publish(Json event);

    // The units as the feed knows them now (order found), to `handler` on `executor`.
    void units(boost::asio::any_io_executor executor, std::function<void(std::vector<UnitView>)> handler);
    // The one unit of that MAC address as the feed knows it now (none: no such unit), to `handler` on
    // `executor`; a command needs only its own unit, not a copy of every one.
    void unit(std::string mac, boost::asio::any_io_executor executor,
              std::function<void(std::optional<UnitView>)> handler);
    struct SnapshotStatus
    {
        std::string active;
        std::optional<bool> modified;
    };
    void snapshotStatus(boost::asio::any_io_executor executor, std::function<void(SnapshotStatus)> handler);

    // A unit as the API shows it: oru status --json's object, and whether it is missing.
    static Json unitJson(const UnitView& view);

    std::size_t clientCount() const { return clientsNow.load(); }

private:
    struct Client
    {
        boost::asio::any_io_executor executor;
        Deliver deliver;
    };

    void onEvent(const UnitEvent& event);
    void send(Json event);
    Line syncLine() const;
    void deliverTo(const Client& client, Line line, bool isSync = false) const;

    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    std::shared_ptr<UnitHub> hub;
    const std::size_t historyLimit;
    const std::string runId;

    // On the strand only.
    std::shared_ptr<UnitHub::Subscription> subscription;
    UnitMirror mirror;
    SnapshotStatus snapshot;
    uint64_t sequence = 0;
    std::deque<std::pair<uint64_t, Line>> history;
    std::map<uint64_t, Client> clients;
    bool stopped = false;
    std::atomic<std::size_t> clientsNow{0};
};
