#pragma once

#include "server/LiveFeed.h"
#include "server/MetricsText.h"
#include "server/ServerFigures.h"
#include "unit/UnitHub.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// GET /metrics: the units, the server and the process in Prometheus' text format. Per unit: whether
// it is connected, the time since its last answered heartbeat, the heartbeats' round trips, its
// reconnects and its changes by result, counted from the model's events; the server's answers by
// status, live clients, dropped slow clients and failed logins; the process's CPU, memory and
// descriptors; and what other front ends add (the MQTT bridge).
//
// Runs on a strand of its own.
class Metrics : public std::enable_shared_from_this<Metrics>
{
public:
    // Adds families of another part; runs on the metrics strand while a page is made.
    using Source = std::function<void(MetricsText&)>;

    Metrics(boost::asio::io_context& io, std::shared_ptr<UnitHub> hub, std::shared_ptr<LiveFeed> feed,
            std::shared_ptr<ServerFigures> figures);

    void start();
    void stop(); // stops following the model
    void addSource(Source source);

    // The page, to `done` on `executor`.
    void render(boost::asio::any_io_executor executor, std::function<void(std::string)> done);

private:
    struct UnitFigures
    {
        std::string mac;
        std::string name;
        std::string model;
        std::string address;
        bool connected = false;
        uint64_t linkUps = 0;
        std::map<std::string, uint64_t> changes; // by result
    };

    void onEvent(const UnitEvent& event);
    UnitFigures& figuresOf(const UnitView& view);
    std::string page(const std::map<UnitKey, LinkStats>& links) const;

    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    std::shared_ptr<UnitHub> hub;
    std::shared_ptr<LiveFeed> feed;
    std::shared_ptr<ServerFigures> figures;
    std::shared_ptr<UnitHub::Subscription> subscription;
    // On the strand only.
    std::map<UnitKey, UnitFigures> units;
    std::vector<Source> sources;
};
