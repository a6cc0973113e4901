#pragma once

#include "mqtt/BrokerUrl.h"
#include "mqtt/MqttCredentials.h"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;

struct MqttClientSettings
{
    BrokerUrl broker;
    std::string clientId;
    std::optional<MqttCredentials> credentials;
    // TLS: the CA certificates that sign the broker's ("": the system's), and an optional certificate
    // and key of this client.
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    // The broker publishes this (retained, QoS 1) when the connection ends without a DISCONNECT.
    std::string willTopic;
    std::string willPayload;
    // Subscribed on every connection, QoS 1: no message of this client's own, the retain flag as
    // published, and no retained message at all (a retained command is an old one).
    std::vector<std::string> subscriptions;
    std::chrono::seconds keepAlive{30};
    // The largest packet the broker may send this client (it drops larger ones for it).
    uint32_t maxPacketBytes = 64 * 1024 + 1024;
    // Publishes handed to the library and not yet acknowledged (QoS 1) or written (QoS 0).
    std::size_t publishWindow = 256;
    // Received messages handed to the executor and not yet taken; more are dropped.
    std::size_t inboundLimit = 256;
    // From the TCP connection to the broker's CONNACK.
    std::chrono::milliseconds connectTimeout{10000};
    // After a failed or lost connection, as a unit's link: the fast delay for the first few
    // attempts, the slow one after that.
    std::chrono::milliseconds fastRetryDelay{2000};
    std::chrono::milliseconds slowRetryDelay{5000};
    int fastRetries = 5;
};

// One MQTT 5 client connection that keeps itself up, on libmosquitto. A thread of its own connects,
// runs the library's loop and reconnects with backoff; every connection starts clean (no session
// at the broker, nothing kept from the last connection), so nothing that waited while the client
// was away is delivered. Handlers run on the executor given, never on the client's thread.
//
// publish() may be called from any thread; it never blocks on the network.
class MqttClient : public std::enable_shared_from_this<MqttClient>
{
public:
    using Clock = std::chrono::steady_clock;

    struct Message
    {
        std::string topic;
        std::string payload;
        bool retain = false;
        std::optional<std::string> responseTopic;
        std::optional<std::string> correlationData;
        Clock::time_point received;
    };
    struct Handlers
    {
        std::function<void()> connected; // subscribed: publish the state now
        // The connection failed or ended; the next attempt comes after `retryIn`.
        std::function<void(const std::string& why, std::chrono::milliseconds retryIn, bool wasConnected)>
            disconnected;
        std::function<void(Message)> message;            // call messageTaken() when done with it
        std::function<void()> ready;                     // the window has room again after a WindowFull
        std::function<void(const std::string&)> refused; // the broker refused a subscription
    };

    MqttClient(MqttClientSettings settings, boost::asio::any_io_executor executor, Handlers handlers);
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    void start();
    // Ends the connection with a DISCONNECT (so the broker drops the will) and makes no more
    // attempts. Any thread; returns at once.
    void stop();
    // Waits for the client's thread after stop(), at most `patience` (a connect to a host that never
    // answers blocks until the system gives up on it: the thread is then left to end by itself).
    // Call from the owner's thread; after it, no handler is posted.
    void join(std::chrono::milliseconds patience = std::chrono::seconds(3));

    enum class Publish
    {
        Sent,
        NotConnected,
        WindowFull, // ready() follows once there is room
        Refused     // the library refused it (a topic or size the broker does not take)
    };
    Publish publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                    const std::optional<std::string>& correlationData = std::nullopt);
    void messageTaken();

    bool connected() const { return up.load(); }
    std::size_t inFlight() const { return pending.load(); }
    uint64_t connections() const { return connectCount.load(); }
    uint64_t published() const { return publishCount.load(); }
    uint64_t droppedMessages() const { return droppedInbound.load(); }

private:
    void run();
    // A new library handle with every option and callback set; nullptr with `why` on failure.
    mosquitto* makeHandle(std::string& why);
    // Runs one connection to its end; returns why it ended (or why it could not start).
    std::string runConnection(mosquitto* handle, bool& wasUp);
    // One turn of the connection: waits up to a second for the socket or a wake-up, then reads,
    // writes and keeps the connection alive; a library error code.
    int turn(mosquitto* handle);
    void wake();
    bool waitForRetry(std::chrono::milliseconds delay);
    void post(std::function<void()> work);
    std::string describe(int code) const;

    // The library's callbacks, on the client's thread.
    struct Callbacks;
    friend struct Callbacks;

    const MqttClientSettings settings;
    const boost::asio::any_io_executor executor;
    const Handlers handlers;

    std::mutex mutex; // guards `current` and the retry wait
    std::condition_variable retryWake;
    int wakeRead = -1; // a pipe that wakes the client's poll when a packet is queued or it must stop
    int wakeWrite = -1;
    mosquitto* current = nullptr; // the connected handle, for publish()
    // Whether handlers are still posted. A mutex of its own: the library's callbacks post while it
    // holds its own locks, which publish() takes under `mutex`.
    std::mutex postMutex;
    bool posting = true;
    std::atomic<bool> stopping{false};
    std::atomic<bool> up{false};
    std::atomic<bool> blocked{false}; // a publish found the window full
    std::atomic<std::size_t> pending{0};
    std::atomic<std::size_t> inbound{0};
    // On the client's thread: why the broker refused or ended the connection, and the library's last error.
    std::string refusal;
    std::string libraryError;
    std::size_t subscriptionsAnswered = 0;
    std::thread thread;
    std::atomic<bool> finished{false};

    std::atomic<uint64_t> connectCount{0};
    std::atomic<uint64_t> publishCount{0};
    std::atomic<uint64_t> droppedInbound{0};
};
