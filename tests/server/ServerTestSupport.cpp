/*
 * Runs a complete server inside the test process against simulated units, and gives tests blocking
 * clients to talk to it over real sockets. The harness constructor brings up the simulator, the io
 * thread, the hub, the feed, the API and the HTTP server in that order, then polls /api/units
 * until the units have reported; the destructor takes it down from the server inwards. Each HTTP
 * helper opens its own connection on its own io_context, so it shares nothing with the harness but
 * the port. WsClient reads on a thread of its own, and a mutex and condition variable hand its
 * messages to the waiting test. A refused or broken connection gives an empty result instead of an
 * exception, so tests can assert on it.
 */
#include "tests/server/ServerTestSupport.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include <unistd.h>

namespace servertest
{
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = boost::asio::ip::tcp;

// Two units of different device types in one address block. The first starts with a mute and an
// attenuation of its own, so a test has a particular state to look for.
std::vector<SimUnitConfig> twoUnits(int block)
{
    auto left = osctest::unitAt(osctest::testAddress(block, 1), DeviceTypeOru24, "Stage Left");
    left.state.mutes[0] = 1;
    left.state.attenuation = 20;
    return {left, osctest::unitAt(osctest::testAddress(block, 2), DeviceTypeOru16, "Booth")};
}

ServerHarness::ServerHarness(const std::vector<SimUnitConfig>& units, ServerOptions options)
{
    // The process id keeps test programs running side by side apart, the counter keeps harnesses
    // within one program apart: the third harness of process 812 gets oru-server-test-812-3.
    static int counter = 0;
    folder = (std::filesystem::temp_directory_path() /
              ("oru-server-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter)))
                 .string();
    std::filesystem::create_directories(folder);
    // A show file given by the caller is used where it lies, so it outlives the harness unless it
    // is in this folder, which the destructor deletes.
    show = options.showFile.empty() ? folder + "/show.json" : options.showFile;

    for (const auto& config : units)
        sim.addUnit(config);
    sim.start();
    // io.run() returns as soon as there is no work. The guard keeps the thread in it while the
    // hub, the feed and the server are still being made.
    work = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        io.get_executor());
    ioThread = std::thread([this] { io.run(); });
    unitHub = UnitHub::create(io);
    feed = LiveFeed::create(io, unitHub, 1024);
    feed->start();
    RemoteApiSettings apiSettings;
    apiSettings.showFile = show;
    // The API may scan just the addresses of the simulated units, not a network the machine
    // happens to be on.
    for (const auto& config : units)
        apiSettings.scanAddresses.push_back(boost::asio::ip::make_address_v4(config.address));
    apiSettings.scanOptions.timeout = 1000ms;
    api = std::make_shared<RemoteApi>(io, unitHub, feed, apiSettings);
    // Called before the server listens, so no request can come in ahead of it.
    api->restoreActiveSnapshot();

    serverContext = std::make_shared<ServerContext>();
    // Port 0 lets the system choose a free port, so harnesses running at once do not collide. The
    // real number can be read only after start() has bound the socket.
    serverContext->settings.port = 0;
    serverContext->settings.maxConnections = options.maxConnections;
    serverContext->settings.maxConnectionsPerAddress = options.maxConnectionsPerAddress;
    serverContext->settings.unauthenticatedIdleTimeout = options.unauthenticatedIdleTimeout;
    serverContext->settings.headerTimeout = options.headerTimeout;
    serverContext->settings.writeTimeout = options.writeTimeout;
    serverContext->settings.socketQueueLimit = options.socketQueueLimit;
    serverContext->settings.tls = options.tls;
    serverContext->settings.version = "test";
    // Without passphrases the default AccessControl is used and options.accessLimits has no
    // effect.
    serverContext->access = options.passphrases.empty()
                                ? std::make_shared<AccessControl>()
                                : std::make_shared<AccessControl>(options.passphrases, options.accessLimits);
    serverContext->feed = feed;
    serverContext->api = api;
    // The server's work runs on the io thread while the test reads logLines() on its own, hence
    // the mutex. The callback holds a plain pointer to the harness, so nothing may log once the
    // harness is gone.
    serverContext->log = [this](const std::string& line)
    {
        std::lock_guard<std::mutex> lock(logMutex);
        log.push_back(line);
    };
    server = std::make_shared<HttpServer>(io, serverContext);
    server->start();
    listening = server->localEndpoint().port();

    unitHub->applyScan(osctest::foundUnitsOf(sim), true);
    // Linked once every unit shows its reported state (through a client with a passphrase if needed).
    std::vector<std::pair<std::string, std::string>> auth;
    // The poll below has to pass the access check itself; the first passphrase is the one it uses.
    if (!options.passphrases.empty())
        auth.emplace_back("Authorization", "Bearer " + options.passphrases.front().text);
    const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
    while (std::chrono::steady_clock::now() < deadline)
    {
        HttpCall call;
        call.target = "/api/units";
        call.headers = auth;
        boost::asio::ssl::context client(boost::asio::ssl::context::tls_client);
        const auto result = http(listening, call, options.tls ? &client : nullptr);
        // An empty or malformed body parses to a discarded value, which is no array, so a failed
        // request counts as not ready and is tried again after 50 ms.
        const Json list = result.json();
        // Comparing the sizes catches a unit that is missing from the list altogether;
        // attenuationCode is taken as the sign that a listed unit has reported.
        bool ready = list.is_array() && list.size() == units.size();
        for (const auto& unit : list)
            ready = ready && unit.contains("attenuationCode");
        if (ready)
            return;
        std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("the simulated units did not report through the server in time");
}

// The server, the feed and the hub stop one after the other through callbacks that need the io
// thread, so that thread is ended only afterwards. The API, the links and the simulator are
// stopped once no handler can run any more.
ServerHarness::~ServerHarness()
{
    std::promise<void> done;
    server->stop([&] { feed->stop([&] { unitHub->stop([&] { done.set_value(); }); }); });
    // A bounded wait, so a stop that never calls back does not block here for good. The promise is
    // still alive after a time-out, and the io thread is joined before it goes out of scope.
    done.get_future().wait_for(WaitLimit);
    work.reset();
    // Makes run() return even if handlers are still waiting, which releasing the guard alone would
    // not.
    io.stop();
    ioThread.join();
    api->stop();
    unitHub->stopLinks();
    sim.stop();
    // Taking the error code keeps a failed deletion from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

std::vector<std::string> ServerHarness::logLines() const
{
    std::lock_guard<std::mutex> lock(logMutex);
    return log;
}

// An index without a unit throws from at() straight away instead of waiting for the time limit.
bool ServerHarness::waitForSet(std::size_t unitIndex, const std::function<bool(const SimUnitState&)>& matches,
                               std::size_t from)
{
    return osctest::waitForUnitState(sim, unit(unitIndex).macText(), matches, from);
}

std::size_t ServerHarness::setCount()
{
    return osctest::unitStatesReceived(sim);
}

namespace
{
// Written for both the plain and the TLS stream. A failed write or read returns the result as it
// was made, with status 0.
template <class Stream> HttpResult exchange(Stream& stream, const HttpCall& call, uint16_t port)
{
    bhttp::request<bhttp::string_body> request{bhttp::string_to_verb(call.method), call.target, 11};
    bool hostGiven = false;
    for (const auto& [name, value] : call.headers)
    {
        // set() replaces a field of the same name, so a header given twice is sent once, with the
        // later value.
        request.set(name, value);
        // Header names ignore case, so "host" counts as well. A test can send a foreign Host this
        // way.
        hostGiven = hostGiven || beast::iequals(name, "Host");
    }
    if (!hostGiven)
        request.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
    // Set after the caller's headers and therefore wins over a Connection among them; the same
    // goes for Content-Type when there is a body.
    request.set(bhttp::field::connection, "close");
    if (!call.body.empty())
        request.set(bhttp::field::content_type, call.contentType);
    request.body() = call.body;
    // Derives Content-Length from the body, so it must come after the body is set.
    request.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(WaitLimit);
    HttpResult result;
    beast::error_code error;
    bhttp::write(stream, request, error);
    if (error)
        return result;
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    // A larger body makes the read fail and looks to the caller like no answer at all.
    parser.body_limit(16 * 1024 * 1024);
    bhttp::read(stream, buffer, parser, error);
    if (error)
        return result;
    const auto& response = parser.get();
    result.status = response.result_int();
    result.body = response.body();
    for (const auto& field : response)
    {
        std::string name(field.name_string());
        // HttpResult::header() compares names exactly, so callers must ask in lower case. A
        // repeated field keeps its last value.
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        result.headers[name] = std::string(field.value());
    }
    return result;
}
} // namespace

// The request's source address applies to plain connections only; the TLS branch does not bind
// one.
HttpResult http(uint16_t port, const HttpCall& call, boost::asio::ssl::context* tls)
{
    boost::asio::io_context io;
    const tcp::endpoint endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port);
    if (tls == nullptr)
    {
        beast::tcp_stream stream(io);
        beast::error_code error;
        stream.socket().open(tcp::v4(), error);
        stream.socket().bind({boost::asio::ip::make_address_v4(call.source), 0}, error);
        stream.connect(endpoint, error);
        if (error)
            return {};
        return exchange(stream, call, port);
    }
    // The test certificates are self-signed, so checking them would fail every handshake.
    tls->set_verify_mode(boost::asio::ssl::verify_none);
    beast::ssl_stream<beast::tcp_stream> stream(io, *tls);
    beast::error_code error;
    beast::get_lowest_layer(stream).connect(endpoint, error);
    if (error)
        return {};
    beast::get_lowest_layer(stream).expires_after(WaitLimit);
    stream.handshake(boost::asio::ssl::stream_base::client, error);
    if (error)
        return {};
    return exchange(stream, call, port);
}

// Plain HTTP only, like post(); a TLS test fills an HttpCall and calls http() itself.
HttpResult get(uint16_t port, const std::string& target,
               std::vector<std::pair<std::string, std::string>> headers)
{
    HttpCall call;
    call.target = target;
    call.headers = std::move(headers);
    return http(port, call);
}

HttpResult post(uint16_t port, const std::string& target, const std::string& body,
                std::vector<std::pair<std::string, std::string>> headers)
{
    HttpCall call;
    call.method = "POST";
    call.target = target;
    call.body = body;
    call.headers = std::move(headers);
    return http(port, call);
}

// The calls block, so io need not be running, but it must outlive the socket. The pointer is set
// even when the connection failed.
std::unique_ptr<tcp::socket> idleConnection(boost::asio::io_context& io, uint16_t port,
                                            const std::string& source)
{
    auto socket = std::make_unique<tcp::socket>(io);
    beast::error_code error;
    socket->open(tcp::v4(), error);
    socket->bind({boost::asio::ip::make_address_v4(source), 0}, error);
    socket->connect(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port), error);
    return socket;
}

// Goes round the HTTP library so that a test can send malformed or unfinished requests.
std::string rawExchange(uint16_t port, const std::string& bytes, std::chrono::milliseconds timeout,
                        const std::string& source)
{
    boost::asio::io_context io;
    auto connection = idleConnection(io, port, source);
    tcp::socket& socket = *connection;
    if (!socket.is_open())
        return {};
    beast::error_code error;
    boost::asio::write(socket, boost::asio::buffer(bytes), error);
    std::string answer;
    std::array<char, 4096> chunk{};
    // The handler starts the next read with itself and refers to locals. That holds because
    // handlers run only inside run_for() below; a read still pending afterwards is dropped without
    // being called.
    std::function<void(beast::error_code, std::size_t)> onRead =
        [&](beast::error_code readError, std::size_t got)
    {
        answer.append(chunk.data(), got);
        if (!readError)
            socket.async_read_some(boost::asio::buffer(chunk), onRead);
    };
    socket.async_read_some(boost::asio::buffer(chunk), onRead);
    io.run_for(timeout); // until the server closes, or the time is up
    return answer;
}

// Connects and upgrades on the caller's thread, so open() is settled on return. After a refusal
// there is no reader thread and closed stays false, so waits on this client run out their full
// time.
WsClient::WsClient(uint16_t port, const std::string& target,
                   std::vector<std::pair<std::string, std::string>> headers)
{
    socket = std::make_unique<beast::websocket::stream<beast::tcp_stream>>(io);
    beast::error_code error;
    beast::get_lowest_layer(*socket).connect(
        tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port), error);
    if (error)
        return;
    // The decorator edits the upgrade request, so it must be in place before the handshake.
    socket->set_option(beast::websocket::stream_base::decorator(
        [headers](beast::websocket::request_type& request)
        {
            for (const auto& [name, value] : headers)
                request.set(name, value);
        }));
    beast::websocket::response_type response;
    beast::get_lowest_layer(*socket).expires_after(WaitLimit);
    socket->handshake(response, "127.0.0.1:" + std::to_string(port), target, error);
    if (error)
        return;
    // Otherwise the deadline set above would also cover the reads that follow and cut off a quiet
    // connection.
    beast::get_lowest_layer(*socket).expires_never();
    upgraded = true;
    // Queued before the thread starts, since run() would return at once with nothing to do.
    readNext();
    thread = std::thread([this] { io.run(); });
}

WsClient::~WsClient()
{
    if (thread.joinable())
    {
        // The socket belongs to the io thread, so the close is posted there. It fails the pending
        // read, readNext() stops, run() is out of work and the join returns. If the server closed
        // first, the thread has already finished.
        boost::asio::post(io,
                          [this]
                          {
                              beast::error_code ignored;
                              beast::get_lowest_layer(*socket).socket().close(ignored);
                          });
        thread.join();
    }
}

void WsClient::readNext()
{
    socket->async_read(buffer,
                       [this](beast::error_code error, std::size_t)
                       {
                           {
                               // The lock covers only the shared list and flag. Parsing without
                               // exceptions turns invalid text into a discarded value, which still
                               // counts as a message.
                               std::lock_guard<std::mutex> lock(mutex);
                               if (error)
                                   closed = true;
                               else
                                   received.push_back(
                                       Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false));
                           }
                           changed.notify_all();
                           if (error)
                               return;
                           // The next read appends to the buffer, so the message just handled has
                           // to be removed first.
                           buffer.consume(buffer.size());
                           readNext();
                       });
}

// The predicate runs with the mutex held, so it must not call count() or messages(). Messages are
// searched before closed is looked at, so one that arrived ahead of the close is still found; a
// close without a match ends the wait early with no value.
std::optional<Json> WsClient::waitFor(const std::function<bool(const Json&)>& matches,
                                      std::chrono::milliseconds timeout, std::size_t from)
{
    std::unique_lock<std::mutex> lock(mutex);
    std::optional<Json> found;
    changed.wait_for(lock, timeout,
                     [&]
                     {
                         for (std::size_t i = from; i < received.size(); ++i)
                             if (matches(received[i]))
                             {
                                 found = received[i];
                                 return true;
                             }
                         return closed;
                     });
    return found;
}

// Taken before an action and passed to waitFor() as its start, this leaves out earlier messages.
std::size_t WsClient::count() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return received.size();
}

std::vector<Json> WsClient::messages() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

// Any read error counts as closed, be it a close frame or a dropped connection.
bool WsClient::closedByServer(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return closed; });
}

// The folder must exist. The key has no passphrase, so it can be loaded without a prompt, and the
// address is given as a subjectAltName, where clients look for it.
std::pair<std::string, std::string> makeCertificate(const std::string& folder)
{
    const std::string certificate = folder + "/cert.pem";
    const std::string key = folder + "/key.pem";
    const int status = osctest::runToEnd({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                          "-keyout", key, "-out", certificate, "-days", "2", "-subj",
                                          "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (status != 0)
        throw std::runtime_error("openssl could not make a certificate");
    return {certificate, key};
}
} // namespace servertest
