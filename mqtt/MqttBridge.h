#pragma once

#include "log/RateLimitedLog.h"
#include "log/TokenBucket.h"
#include "mqtt/CommandRequests.h"
#include "mqtt/HomeAssistantDiscovery.h"
#include "mqtt/MqttClient.h"
#include "mqtt/SiteTopics.h"
#include "mqtt/UniqueQueue.h"
#include "server/LiveFeed.h"
#include "server/MetricsText.h"
#include "server/RemoteApi.h"
#include "unit/UnitHub.h"
#include "unit/UnitMirror.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct MqttBridgeSettings
{
    // The broker, the credentials, TLS and the timings; the bridge sets the client id, the will and
    // the subscriptions itself.
    MqttClientSettings client;
    std::string site;
    std::string discoveryPrefix = HomeAssistantDiscovery::defaultPrefix; // "": no discovery
    // The show whose snapshots the discovery's select offers ("": none).
    std::string showFile;
    CommandRequests::Limits commandLimits;
    // Commands handed to the API and not answered yet; more are dropped.
    std::size_t commandsInProgress = 64;
    double commandsPerSecond = 100;
    double commandBurst = 200;
    // Results that tell a sender its command was dropped; beyond these the drop is silent.
    double refusalsPerSecond = 10;
    // Events waiting for the broker; the oldest go when more come.
    std::size_t eventQueueLimit = 1024;
    // How often the show file is looked at for snapshots saved by other programs.
    std::chrono::seconds showCheckInterval{30};
    // How long a stop waits for the broker to take the "offline" status.
    std::chrono::milliseconds offlineTimeout{2000};
};

// The MQTT front end of the model: each unit's state (the web API's JSON object) and availability
// retained under oru/SITE/units/MAC/, the site's status (with the broker's last will), the event
// stream, Home Assistant discovery, and commands from the site's command topics handed to the web
// API's own code paths, each answered on a result topic.
//
// It keeps only what it last told the broker. Everything retained is published again on each new
// connection, as it is now, never as a history; in between, a topic is published when its payload
// changes, and only then. What waits for the broker is bounded: one entry per unit and topic, a
// window of publishes in flight, a bounded event queue. Commands are bounded in number and rate and
// dropped when retained, too large or too old.
//
// Every handler runs on the bridge's strand; the client's thread only talks to the broker.
class MqttBridge : public std::enable_shared_from_this<MqttBridge>
{
public:
    // Lines about the broker and dropped commands, rate-limited; called on io threads, must not block.
    using LogSink = std::function<void(const std::string&)>;

    MqttBridge(boost::asio::io_context& io, std::shared_ptr<UnitHub> hub, std::shared_ptr<LiveFeed> feed,
               std::shared_ptr<RemoteApi> api, MqttBridgeSettings settings, LogSink log);
    ~MqttBridge();
    MqttBridge(const MqttBridge&) = delete;
    MqttBridge& operator=(const MqttBridge&) = delete;

    // Follows the model and starts connecting.
    void start();
    // Publishes "offline", leaves the broker and stops following the model; `then` on the strand.
    void stop(std::function<void()> then = nullptr);
    // Waits for the client's thread; call from the owner's thread once the io_context has stopped.
    void join();

    const SiteTopics& topics() const { return siteTopics; }

    struct Counters
    {
        bool connected = false;
        uint64_t connections = 0;
        uint64_t published = 0;
        uint64_t commands = 0;        // handed to the API
        uint64_t refused = 0;         // answered with an error before the API (retained, too large, old)
        uint64_t dropped = 0;         // over the bound or the rate
        uint64_t eventsDropped = 0;   // events the broker could not take in time
        uint64_t messagesDropped = 0; // received while the strand was too far behind
    };
    Counters counters() const;
    // The counters as families of the metrics page; any thread.
    void writeMetrics(MetricsText& text) const;

private:
    struct UnitPublished
    {
        std::optional<std::string> state;
        std::optional<std::string> availability;
        std::string discovery; // what the discovery was made from
    };
    struct Outgoing
    {
        std::string topic;
        std::string payload;
        int qos = 1;
        bool retain = true;
        std::optional<std::string> correlationData;
    };

    // After a stop: ends the connection once the broker has taken what is in flight, or at the deadline.
    void leave(bool waitForBroker, std::chrono::steady_clock::time_point deadline,
               std::function<void()> then);
    void onEvent(const UnitEvent& event);
    void onLine(const LiveFeed::Line& line, bool isSync);
    void onConnected();
    void onDisconnected(const std::string& why, std::chrono::milliseconds retryIn, bool wasConnected);
    void onMessage(const MqttClient::Message& message);
    void handleCommand(const MqttClient::Message& message);
    void reply(const MqttClient::Message& message, const ApiReply& answer);
    void markUnit(const UnitKey& key, bool discovery);
    void markEverything();
    void setActiveSnapshot(const std::string& name, std::optional<bool> modified);
    void readShow();
    void armShowCheck();
    void publishSelect();

    // Hands the broker what waits, most urgent first, while the window has room.
    void drain();
    // The next message to publish, or nothing; `from` says which queue it waits in.
    enum class Source
    {
        Control,
        Results,
        Units,
        Events,
        Discovery
    };
    std::optional<std::pair<Source, const Outgoing*>> nextOutgoing();
    void taken(Source source);
    void stageUnit(const UnitKey& key);
    void stageDiscovery(const UnitKey& key);

    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    std::shared_ptr<UnitHub> hub;
    std::shared_ptr<LiveFeed> feed;
    std::shared_ptr<RemoteApi> api;
    const MqttBridgeSettings settings;
    const SiteTopics siteTopics;
    const std::string origin;
    const uint64_t feedClient;
    RateLimitedLog log;
    std::shared_ptr<MqttClient> client;
    std::shared_ptr<UnitHub::Subscription> subscription;
    boost::asio::steady_timer showTimer;
    boost::asio::steady_timer offlineTimer;
    std::unique_ptr<boost::asio::thread_pool> showReader;

    // On the strand only.
    bool stopped = false;
    bool connected = false;
    std::string lastFailure; // the last connect failure logged, so a broker that stays away logs once
    UnitMirror mirror;
    std::map<UnitKey, UnitPublished> published; // what this connection told the broker
    std::string activeSnapshot;                 // {"active", "modified"}
    std::vector<std::string> snapshotNames;
    std::string selectPublished;
    bool selectWanted = false;
    std::deque<Outgoing> control; // the site's status, its active snapshot and select, cleared commands
    std::deque<Outgoing> results;
    UniqueQueue<UnitKey> unitsToPublish;
    std::deque<Outgoing> unitMessages; // the state and availability of one unit, being published
    std::deque<Outgoing> events;
    UniqueQueue<UnitKey> discoveryToPublish;
    std::deque<Outgoing> discoveryMessages; // the discovery of one unit, being published
    std::size_t commandsWaiting = 0;
    TokenBucket commandRate;
    TokenBucket refusalRate;

    std::atomic<bool> connectedNow{false};
    std::atomic<uint64_t> commandCount{0};
    std::atomic<uint64_t> refusedCount{0};
    std::atomic<uint64_t> droppedCount{0};
    std::atomic<uint64_t> eventsDroppedCount{0};
};
