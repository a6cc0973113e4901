/*
 * Keeps an MQTT 5 connection up from a thread of its own and carries messages between it and the
 * owner's executor. After start() that thread loops in run(): makeHandle() sets up a fresh library
 * handle, runConnection() connects it and calls turn() until the connection ends, and
 * waitForRetry() pauses before the next try. The library's callbacks turn what happens on the
 * socket into handlers posted to the executor. publish() and stop() may come from other threads:
 * they share `current` with the loop under `mutex` and wake its poll through a pipe. Two counters
 * bound the traffic, `pending` for publishes and `inbound` for received messages.
 */
#include "mqtt/MqttClient.h"

#include <boost/asio/post.hpp>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace
{
// The library must be initialised before its other calls and not by two threads at once, so the
// first client does it while others wait in call_once.
void initialiseLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// Frees a property list when it goes.
struct Properties
{
    // Connect and publish leave the list with the caller, so it is freed here on each way out; a
    // list still null is fine.
    mosquitto_property* list = nullptr;
    ~Properties() { mosquitto_property_free_all(&list); }
};

// A broker that keeps Nagle's algorithm on (mosquitto's default) holds a small packet for this client
// until the last one it sent (a PUBACK, say) is acknowledged, and the kernel delays that
// acknowledgement (40 ms or more) to carry it on data of ours: a command would wait for this client's
// next publish. What was read is acknowledged at once instead (a flag the kernel clears by itself).
void acknowledgeAtOnce(int socket)
{
#ifdef TCP_QUICKACK
    const int on = 1;
    // The library's socket is -1 once a read has closed the connection, so that case is skipped.
    if (socket >= 0)
        ::setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
    (void)socket;
#endif
}

// Fractions are cut off, not rounded: 2500 ms gives "2 s".
std::string wholeSecondsText(std::chrono::milliseconds time)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(time).count()) + " s";
}
} // namespace

// The library takes plain functions, so these are static and get the client back from `object`,
// the `this` given to mosquitto_new. Being nested, they may use the client's private members. None
// takes `mutex`; they reach the owner only through post().
struct MqttClient::Callbacks
{
    static void connect(mosquitto* handle, void* object, int reason, int, const mosquitto_property*)
    {
        auto* self = static_cast<MqttClient*>(object);
        if (reason != MQTT_RC_SUCCESS)
        {
            // Kept for runConnection(), which reports this text in place of the library's more
            // general error when the turn fails.
            self->refusal =
                std::string("the broker refused the connection: ") + mosquitto_reason_string(reason);
            return;
        }
        // The client's own publishes do not come back, and messages already retained are not sent
        // on subscribing. Retain-as-published keeps the sender's flag on live messages, which a
        // broker otherwise clears; without it message.retain could not tell a retained command.
        const int options =
            MQTT_SUB_OPT_NO_LOCAL | MQTT_SUB_OPT_RETAIN_AS_PUBLISHED | MQTT_SUB_OPT_SEND_RETAIN_NEVER;
        self->subscriptionsAnswered = 0;
        for (const auto& filter : self->settings.subscriptions)
            mosquitto_subscribe_v5(handle, nullptr, filter.c_str(), 1, options, nullptr);
        // Set before the handler is posted, because publish() turns everything away while `up` is
        // false. The subscriptions are only requested at this point; a refusal comes later through
        // the subscribe callback.
        self->up = true;
        ++self->connectCount;
        self->post(self->handlers.connected);
    }

    static void disconnect(mosquitto*, void* object, int reason, const mosquitto_property*)
    {
        auto* self = static_cast<MqttClient*>(object);
        // Reason codes from 128 on come from the broker's DISCONNECT ("session taken over", ...).
        if (reason >= MQTT_RC_UNSPECIFIED && self->refusal.empty())
            self->refusal =
                std::string("the broker ended the connection: ") + mosquitto_reason_string(reason);
        self->up = false;
    }

    static void publish(mosquitto*, void* object, int, int, const mosquitto_property*)
    {
        auto* self = static_cast<MqttClient*>(object);
        // Takes one off the count but never goes below zero, where an unsigned counter would wrap
        // and look like a full window.
        std::size_t now = self->pending.load();
        while (now > 0 && !self->pending.compare_exchange_weak(now, now - 1))
        {
        }
        // `now` is the count before this acknowledgement. With a window of 20, `ready` is posted
        // when the count falls from 11 to 10, so a blocked sender resumes with half the window
        // free instead of being woken for each slot. The exchange makes one block give one
        // `ready`.
        if (now <= self->settings.publishWindow / 2 + 1 && self->blocked.exchange(false))
            self->post(self->handlers.ready);
    }

    static void subscribe(mosquitto*, void* object, int, int count, const int* granted,
                          const mosquitto_property*)
    {
        auto* self = static_cast<MqttClient*>(object);
        // One SUBSCRIBE per filter, in order; a reason code from 128 on refuses it.
        const std::size_t index = self->subscriptionsAnswered++;
        if (count < 1 || granted[0] < MQTT_RC_UNSPECIFIED || index >= self->settings.subscriptions.size())
            return;
        const std::string why = "the broker refused the subscription to " +
                                self->settings.subscriptions[index] + ": " +
                                mosquitto_reason_string(granted[0]);
        auto handler = self->handlers.refused;
        self->post([handler, why] { handler(why); });
    }

    // The library tells why TLS failed only in its log ("OpenSSL Error[0]: ... certificate verify failed").
    static void log(mosquitto*, void* object, int level, const char* text)
    {
        if ((level & MOSQ_LOG_ERR) != 0 && text != nullptr)
            static_cast<MqttClient*>(object)->libraryError = text;
    }

    static void message(mosquitto*, void* object, const mosquitto_message* received,
                        const mosquitto_property* properties)
    {
        auto* self = static_cast<MqttClient*>(object);
        // A message counts as inbound until the receiver calls messageTaken(). Each handled
        // message needs that call, or the count stays at the limit and later messages are dropped
        // here.
        if (self->inbound.load() >= self->settings.inboundLimit)
        {
            ++self->droppedInbound;
            return;
        }
        ++self->inbound;
        Message message;
        // Taken before the message queues on the executor, so the receiver can include that wait
        // in its age.
        message.received = Clock::now();
        message.topic = received->topic;
        if (received->payload != nullptr && received->payloadlen > 0)
            message.payload.assign(static_cast<const char*>(received->payload),
                                   static_cast<std::size_t>(received->payloadlen));
        message.retain = received->retain;
        // The library allocates the string and the binary data for the caller, so both are copied
        // and freed here. A property that is absent leaves its field unset.
        char* responseTopic = nullptr;
        if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &responseTopic, false))
        {
            message.responseTopic = responseTopic;
            std::free(responseTopic);
        }
        void* correlation = nullptr;
        uint16_t length = 0;
        if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &correlation, &length,
                                           false))
        {
            message.correlationData = std::string(static_cast<const char*>(correlation), length);
            std::free(correlation);
        }
        auto handler = self->handlers.message;
        self->post([handler, message = std::move(message)]() mutable { handler(std::move(message)); });
    }
};

MqttClient::MqttClient(MqttClientSettings clientSettings, boost::asio::any_io_executor clientExecutor,
                       Handlers clientHandlers)
    : settings(std::move(clientSettings)), executor(std::move(clientExecutor)),
      handlers(std::move(clientHandlers))
{
    initialiseLibrary();
    // Non-blocking at both ends: a writer must not hang on a full pipe, and the loop drains it
    // until a read finds nothing.
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot make the MQTT client's wake-up pipe");
    wakeRead = ends[0];
    wakeWrite = ends[1];
}

// A running thread owns a reference, so this runs either after the thread has let go of the client
// or on that thread itself, which cannot join itself. The pipe is closed last, when the loop no
// longer polls it.
MqttClient::~MqttClient()
{
    stopping = true;
    if (thread.joinable())
    {
        // The thread holds the last reference when join() left it to end by itself.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
    ::close(wakeRead);
    ::close(wakeWrite);
}

void MqttClient::start()
{
    // The captured reference keeps the client alive while run() uses it, so the client must
    // already be owned by a shared_ptr.
    thread = std::thread([self = shared_from_this()] { self->run(); });
}

void MqttClient::stop()
{
    stopping = true;
    // `stopping` is set before the lock is taken. A thread in waitForRetry() or about to set
    // `current` therefore either sees the flag or is reached by the disconnect or the notification
    // below.
    std::lock_guard<std::mutex> lock(mutex);
    // A proper DISCONNECT makes the broker discard the last will, so an owner that wants "offline"
    // shown must publish it before stopping.
    if (current != nullptr)
        mosquitto_disconnect(current);
    wake();
    retryWake.notify_all();
}

// Waits at most `patience` for run() to finish. A thread still busy then, for instance in a slow
// connect, is detached and ends by itself, holding its own reference.
void MqttClient::join(std::chrono::milliseconds patience)
{
    stop();
    bool done = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        done = retryWake.wait_for(lock, patience, [this] { return finished.load(); });
    }
    {
        // From here on post() discards its work, so even a detached thread queues nothing more on
        // the executor.
        std::lock_guard<std::mutex> lock(postMutex);
        posting = false;
    }
    if (!thread.joinable())
        return;
    if (done)
        thread.join();
    else
        thread.detach();
}

void MqttClient::post(std::function<void()> work)
{
    std::lock_guard<std::mutex> lock(postMutex);
    if (posting && work)
        boost::asio::post(executor, std::move(work));
}

// Hands one message to the library without waiting for the broker. WindowFull means try again
// after `ready`; NotConnected means wait for `connected`. Sent says only that the library took it,
// not that it was acknowledged.
MqttClient::Publish MqttClient::publish(const std::string& topic, const std::string& payload, int qos,
                                        bool retain, const std::optional<std::string>& correlationData)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (current == nullptr || !up)
        return Publish::NotConnected;
    if (pending.load() >= settings.publishWindow)
    {
        // Asks the publish callback for a `ready`. If the connection ends first, runConnection()
        // clears the flag and the next `connected` is the signal instead.
        blocked = true;
        // An acknowledgement may have come between the check and the flag: look again.
        if (pending.load() >= settings.publishWindow)
            return Publish::WindowFull;
        blocked = false;
    }
    Properties properties;
    if (correlationData)
        mosquitto_property_add_binary(&properties.list, MQTT_PROP_CORRELATION_DATA, correlationData->data(),
                                      static_cast<uint16_t>(correlationData->size()));
    // Counted before the call, because the loop's thread may run the publish callback before the
    // call returns. Counting afterwards could miss that decrement and lose a slot of the window.
    ++pending;
    const int code = mosquitto_publish_v5(current, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                          payload.data(), qos, retain, properties.list);
    if (code == MOSQ_ERR_SUCCESS)
    {
        ++publishCount;
        wake();
        return Publish::Sent;
    }
    --pending;
    return code == MOSQ_ERR_NO_CONN ? Publish::NotConnected : Publish::Refused;
}

void MqttClient::messageTaken()
{
    --inbound;
}

mosquitto* MqttClient::makeHandle(std::string& why)
{
    // `true` asks for a clean session, so the broker carries no subscriptions over and the connect
    // callback subscribes anew each time.
    mosquitto* handle = mosquitto_new(settings.clientId.c_str(), true, this);
    if (handle == nullptr)
    {
        why = std::string("cannot make an MQTT client: ") + std::strerror(errno);
        return nullptr;
    }
    auto fail = [&](int code, const std::string& what)
    {
        why = what + ": " + describe(code);
        mosquitto_destroy(handle);
        return nullptr;
    };
    mosquitto_int_option(handle, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(handle, MOSQ_OPT_TCP_NODELAY, 1);
    // MQTT counts unacknowledged messages in 16 bits, so a setting of 100000 becomes 65535 here
    // and below.
    mosquitto_int_option(handle, MOSQ_OPT_SEND_MAXIMUM,
                         static_cast<int>(std::min<std::size_t>(settings.publishWindow, 65535)));
    mosquitto_int_option(handle, MOSQ_OPT_RECEIVE_MAXIMUM,
                         static_cast<int>(std::min<std::size_t>(settings.inboundLimit, 65535)));
    // Tells the library that publish() and stop() use the handle from other threads while this
    // client runs its own loop.
    mosquitto_threaded_set(handle, true);
    mosquitto_connect_v5_callback_set(handle, &Callbacks::connect);
    mosquitto_disconnect_v5_callback_set(handle, &Callbacks::disconnect);
    mosquitto_publish_v5_callback_set(handle, &Callbacks::publish);
    mosquitto_message_v5_callback_set(handle, &Callbacks::message);
    mosquitto_log_callback_set(handle, &Callbacks::log);
    mosquitto_subscribe_v5_callback_set(handle, &Callbacks::subscribe);
    // The will is part of the connect packet, so it must be set before connecting. It is sent with
    // QoS 1 and retained, so later subscribers see it too.
    if (!settings.willTopic.empty())
    {
        const int code = mosquitto_will_set_v5(handle, settings.willTopic.c_str(),
                                               static_cast<int>(settings.willPayload.size()),
                                               settings.willPayload.data(), 1, true, nullptr);
        if (code != MOSQ_ERR_SUCCESS)
            return fail(code, "cannot set the last will on " + settings.willTopic);
    }
    if (settings.credentials)
    {
        const auto& credentials = *settings.credentials;
        const int code =
            mosquitto_username_pw_set(handle, credentials.username.c_str(),
                                      credentials.password.empty() ? nullptr : credentials.password.c_str());
        if (code != MOSQ_ERR_SUCCESS)
            return fail(code, "cannot use the credentials");
    }
    if (settings.broker.tls)
    {
        if (settings.caFile.empty())
            mosquitto_int_option(handle, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        int code = mosquitto_tls_set(handle, settings.caFile.empty() ? nullptr : settings.caFile.c_str(),
                                     settings.caFile.empty() ? "/etc/ssl/certs" : nullptr,
                                     settings.certFile.empty() ? nullptr : settings.certFile.c_str(),
                                     settings.keyFile.empty() ? nullptr : settings.keyFile.c_str(), nullptr);
        if (code != MOSQ_ERR_SUCCESS)
            return fail(code, "cannot set up TLS (--ca, --cert, --key)");
        // The broker's certificate must be valid and name the host of the URL.
        code = mosquitto_tls_opts_set(handle, 1, "tlsv1.2", nullptr);
        if (code == MOSQ_ERR_SUCCESS)
            code = mosquitto_tls_insecure_set(handle, false);
        if (code != MOSQ_ERR_SUCCESS)
            return fail(code, "cannot set up TLS");
    }
    return handle;
}

// Must be called before anything else can change errno. For TLS the last logged error says more
// than the code: "OpenSSL Error[0]: certificate verify failed" becomes "TLS failed: certificate
// verify failed".
std::string MqttClient::describe(int code) const
{
    if (code == MOSQ_ERR_ERRNO)
        return std::strerror(errno);
    if (code == MOSQ_ERR_TLS || code == MOSQ_ERR_TLS_HANDSHAKE)
    {
        std::string reason = libraryError;
        const auto openSsl = reason.find("OpenSSL Error");
        if (openSsl != std::string::npos && reason.find(": ", openSsl) != std::string::npos)
            reason = reason.substr(reason.find(": ", openSsl) + 2);
        return std::string("TLS failed") + (reason.empty() ? "" : ": " + reason);
    }
    return mosquitto_strerror(code);
}

std::string MqttClient::runConnection(mosquitto* handle, bool& wasUp)
{
    refusal.clear();
    libraryError.clear();
    Properties properties;
    // Tells the broker not to send packets larger than this, so they are held back before they
    // reach the message callback.
    mosquitto_property_add_int32(&properties.list, MQTT_PROP_MAXIMUM_PACKET_SIZE, settings.maxPacketBytes);
    // Keeps an old error from being reported as the reason for this connect.
    errno = 0;
    const int code =
        mosquitto_connect_bind_v5(handle, settings.broker.host.c_str(), settings.broker.port,
                                  static_cast<int>(settings.keepAlive.count()), nullptr, properties.list);
    if (code != MOSQ_ERR_SUCCESS)
        return "cannot connect to " + settings.broker.text() + ": " + describe(code);
    {
        // Checked under the lock that stop() takes: a stop before this point is seen here, a later
        // one finds `current` and disconnects it.
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping)
            return "stopped";
        current = handle;
    }
    const auto deadline = Clock::now() + settings.connectTimeout;
    std::string why;
    while (true)
    {
        const int result = turn(handle);
        wasUp = wasUp || up;
        if (result != MOSQ_ERR_SUCCESS)
        {
            why = refusal.empty() ? describe(result) : refusal;
            break;
        }
        // Covers a broker that accepts the TCP connection but never answers the MQTT connect. Once
        // the connection has been up, the deadline no longer counts.
        if (!up && !wasUp && Clock::now() > deadline)
        {
            why = "the broker did not answer the connect within " + wholeSecondsText(settings.connectTimeout);
            break;
        }
        // A stop before the broker has accepted ends here. On a connection that is up, turning
        // goes on so that the DISCONNECT can still be written.
        if (stopping && !up)
            break;
    }
    // run() destroys the handle right after this, so `current` is cleared first under the lock.
    // Acknowledgements of a lost connection will not come; a count left over would shrink the next
    // connection's window.
    std::lock_guard<std::mutex> lock(mutex);
    current = nullptr;
    up = false;
    pending = 0;
    blocked = false;
    return why;
}

int MqttClient::turn(mosquitto* handle)
{
    // The library's own loop waits with select(), which cannot watch a descriptor from 1024 on: with
    // a thousand units linked, the broker's socket is one of those. poll() has no such limit.
    const int socket = mosquitto_socket(handle);
    if (socket < 0)
        return MOSQ_ERR_NO_CONN;
    pollfd watched[2] = {
        {socket, static_cast<short>(POLLIN | (mosquitto_want_write(handle) ? POLLOUT : 0)), 0},
        {wakeRead, POLLIN, 0}};
    // Pending TLS bytes are read without waiting for the socket.
    SSL* tls = static_cast<SSL*>(mosquitto_ssl_get(handle));
    const bool buffered = tls != nullptr && SSL_pending(tls) > 0;
    // Bytes already decrypted do not make the socket readable, so waiting would leave them lying.
    // The one-second limit otherwise lets the caller check its deadline and `stopping`, and lets
    // mosquitto_loop_misc below run in time for keep-alive pings.
    if (::poll(watched, 2, buffered ? 0 : 1000) < 0 && errno != EINTR)
        return MOSQ_ERR_ERRNO;
    if ((watched[1].revents & POLLIN) != 0)
    {
        char drained[64];
        // Many wakes collapse into one turn: 130 waiting bytes are read as 64, 64 and 2, then the
        // empty pipe ends the loop.
        while (::read(wakeRead, drained, sizeof drained) > 0)
        {
        }
    }
    if (buffered || (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
    {
        if (const int code = mosquitto_loop_read(handle, 1); code != MOSQ_ERR_SUCCESS)
            return code;
        acknowledgeAtOnce(mosquitto_socket(handle));
    }
    // Publishes from other threads queue packets and wake the poll.
    if (mosquitto_want_write(handle))
        if (const int code = mosquitto_loop_write(handle, 1); code != MOSQ_ERR_SUCCESS)
            return code;
    return mosquitto_loop_misc(handle);
}

void MqttClient::wake()
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(wakeWrite, &byte, 1); // a full pipe wakes the loop anyway
}

// True once the delay has passed, false as soon as a stop is asked for, even if it came before the
// wait.
bool MqttClient::waitForRetry(std::chrono::milliseconds delay)
{
    std::unique_lock<std::mutex> lock(mutex);
    return !retryWake.wait_for(lock, delay, [this] { return stopping.load(); });
}

void MqttClient::run()
{
    pthread_setname_np(pthread_self(), "oru-mqtt");
    int failures = 0;
    while (!stopping)
    {
        std::string why;
        bool wasUp = false;
        if (mosquitto* handle = makeHandle(why))
        {
            why = runConnection(handle, wasUp);
            mosquitto_destroy(handle);
        }
        if (stopping)
            break;
        // With fastRetries at 3, the first three failures in a row wait the fast delay and the
        // fourth the slow one. A connection that was up resets the count, so its loss is retried
        // fast.
        failures = wasUp ? 0 : failures + 1;
        const auto delay =
            failures <= settings.fastRetries ? settings.fastRetryDelay : settings.slowRetryDelay;
        auto handler = handlers.disconnected;
        post([handler, why, delay, wasUp] { handler(why, delay, wasUp); });
        if (!waitForRetry(delay))
            break;
    }
    // Set under the lock so join() cannot miss it between its check and its wait; both waits share
    // `retryWake`, hence notify_all.
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    retryWake.notify_all();
}
