// Feeds arbitrary bytes through the web server's request handling: Beast parses them as an HTTP
// request, the server decides who asks and what for, and the API answers it (against a model with
// no units and an empty show). Also feeds the body to the unit-change rules directly. Nothing a
// client sends may crash the server or leave a request unanswered.
//
// Input: one mode byte, then the request bytes. Mode bit 0: the server requires passphrases;
// bit 1: the body also goes to the change rules as JSON, bit 2: for a 16-channel (else 24-channel)
// unit; bits 3-5: the answer of the slow passphrase check when the server asks for one (see
// checkAnswer), so every answer is reached without running scrypt.

#include "server/ApiValues.h"
#include "server/LiveFeed.h"
#include "server/RemoteApi.h"
#include "server/WebRequests.h"

#include <boost/beast/http.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

namespace
{
void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// One model, API and server context for every input; kept to the end of the process.
struct Server
{
    boost::asio::io_context io;
    std::shared_ptr<UnitHub> hub = UnitHub::create(io);
    std::shared_ptr<LiveFeed> feed = LiveFeed::create(io, hub, 64);
    std::shared_ptr<RemoteApi> api;
    std::shared_ptr<ServerContext> open = std::make_shared<ServerContext>();
    std::shared_ptr<ServerContext> guarded = std::make_shared<ServerContext>();

    Server()
    {
        feed->start();
        RemoteApiSettings settings;
        settings.showFile = (std::filesystem::temp_directory_path() / "oru-web-fuzz-show.json").string();
        std::filesystem::remove(settings.showFile);
        api = std::make_shared<RemoteApi>(io, hub, feed, settings);
        for (auto* context : {open.get(), guarded.get()})
        {
            context->feed = feed;
            context->api = api;
        }
        open->access = std::make_shared<AccessControl>();
        // Passphrases are checked by the answers of checkAnswer, never here: the cheapest hashing will do.
        AccessLimits limits;
        limits.cost = ScryptCost{10, 1, 1};
        guarded->access = std::make_shared<AccessControl>(
            std::vector<AccessControl::Credential>{{Role::Operator, "operator-passphrase"},
                                                   {Role::Viewer, "viewer-passphrase"}},
            limits);
        io.poll();
    }
};

// What AccessControl::check may answer: a wrong passphrase, a viewer's or operator's, or a refusal
// unheard (the address must wait, too many checks wait, too many logins from the address).
AccessControl::Check checkAnswer(uint8_t mode)
{
    AccessControl::Check check;
    switch ((mode >> 3) & 7)
    {
    case 1:
        check.role = Role::Viewer;
        check.token = "viewer-session-token";
        break;
    case 2:
        check.role = Role::Operator;
        check.token = "operator-session-token";
        break;
    case 3:
        check.retryAfter = std::chrono::seconds(30);
        break;
    case 4:
        check.busy = true;
        break;
    case 5:
        check.tooManyLogins = true;
        check.retryAfter = std::chrono::seconds(900);
        break;
    default:
        break;
    }
    return check;
}

Server& server()
{
    static Server* instance = new Server(); // never destroyed: no teardown order to get wrong
    return *instance;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    Server& s = server();

    boost::beast::http::request_parser<boost::beast::http::string_body> parser;
    parser.eager(true);
    parser.body_limit(64 * 1024);
    parser.header_limit(8 * 1024);
    boost::beast::error_code error;
    parser.put(boost::asio::buffer(bytes.data(), bytes.size()), error);
    if (!error && !parser.is_done())
        parser.put_eof(error);
    if (error || !parser.is_done())
        return 0;
    const auto request = parser.release();

    if (mode & 2)
    {
        const auto body = ApiValues::objectBody(request.body());
        if (body)
        {
            const auto change = ApiValues::unitChange(body.value(), mode & 4 ? 16 : 24, "Fuzz");
            if (change)
            {
                // An accepted change sets something, and only channels the unit has.
                require(!change.value().empty());
                require((change.value().muteMask >> (mode & 4 ? 16 : 24)) == 0);
                require((change.value().mutedBits & ~change.value().muteMask) == 0);
            }
        }
    }

    ServerContext& context = mode & 1 ? *s.guarded : *s.open;
    auto decision = WebRequests::decide(request, "127.0.0.1", false, context);
    if (decision.kind == WebRequests::Decision::Kind::Check)
    {
        // A login or bearer token: decided again with the check's answer, and never asked twice.
        const AccessControl::Check answer = checkAnswer(mode);
        decision = WebRequests::decide(request, "127.0.0.1", false, context, &answer);
        require(decision.kind != WebRequests::Decision::Kind::Check);
    }
    if (decision.kind == WebRequests::Decision::Kind::Respond)
    {
        // Every request is answered; a 500 would mean a fault inside the server.
        const unsigned status = decision.response.result_int();
        require(status >= 200 && status < 600 && status != 500);
        return 0;
    }
    if (decision.kind != WebRequests::Decision::Kind::Api)
        return 0;
    require(decision.api.role != Role::None);
    bool answered = false;
    unsigned status = 0;
    s.api->handle(decision.api, s.io.get_executor(),
                  [&](const ApiReply& reply)
                  {
                      answered = true;
                      status = reply.status;
                  });
    // Without units every request is answered from memory or the (empty) show on the file thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!answered && std::chrono::steady_clock::now() < deadline)
    {
        s.io.restart(); // poll() leaves the context stopped whenever it ran out of handlers
        s.io.poll();
        if (!answered)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    require(answered);
    require(status >= 200 && status < 600 && status != 500);
    return 0;
}
