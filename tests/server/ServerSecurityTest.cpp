// Who may do what, and what hostile or broken clients cannot do to the server or the other clients.
#include "server/TlsSettings.h"
#include "tests/server/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace servertest;

namespace
{
// Both constants serve as the server's configuration and as what the clients send, so a change
// here reaches both sides at once.
const std::string OperatorPassphrase = "operator-passphrase-1";
const std::string ViewerPassphrase = "viewer-passphrase-22";

// A cheap hash keeps the many logins of these tests quick on a loaded machine; the real cost is
// checked where passphrases are hashed and by oru serve itself.
ServerOptions withPassphrases()
{
    ServerOptions options;
    options.passphrases = {{Role::Operator, OperatorPassphrase}, {Role::Viewer, ViewerPassphrase}};
    // The 10 is the base-2 logarithm of scrypt's N, so N is 1024 and one hash needs about 128 *
    // 1024 * 8 bytes, 1 MiB. With a logarithm of 15 it would be 32 MiB.
    options.accessLimits.cost = ScryptCost{10, 8, 1};
    return options;
}

// The passphrase itself is the bearer token, so a client can authenticate a single request without
// a session or cookie.
std::pair<std::string, std::string> bearer(const std::string& passphrase)
{
    return {"Authorization", "Bearer " + passphrase};
}

// The session cookie a login sets ("oru_session=..."), or "".
std::string loginCookie(uint16_t port, const std::string& passphrase)
{
    HttpCall call;
    call.method = "POST";
    call.target = "/login";
    call.body = "passphrase=" + passphrase;
    call.contentType = "application/x-www-form-urlencoded";
    const auto result = http(port, call);
    const std::string cookie = result.header("set-cookie");
    // Cuts off the attributes: "oru_session=abc; HttpOnly" becomes "oru_session=abc", ready to be
    // sent back as a Cookie header. Without a semicolon the whole text is kept, so an absent
    // cookie gives an empty result that callers can test for.
    return cookie.substr(0, cookie.find(';'));
}

// The process id in the name keeps test processes that run side by side apart. The folder is not
// removed here; the tests that ask for one delete it at their end.
std::string temporaryFolder(const std::string& name)
{
    const auto folder =
        std::filesystem::temp_directory_path() / ("oru-serve-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return folder.string();
}
} // namespace

TEST(ServerSecurity, RolesAreCheckedOnTheServerForEveryChange)
{
    ServerHarness harness(twoUnits(111), withPassphrases());
    const uint16_t port = harness.port();
    const std::string unit = "/api/units/" + harness.mac(0);
    const std::string change = R"({"mute": [9]})";
    // Both logins come before the table because its rows copy the cookie text.
    const std::string viewerCookie = loginCookie(port, ViewerPassphrase);
    const std::string operatorCookie = loginCookie(port, OperatorPassphrase);
    ASSERT_FALSE(viewerCookie.empty());
    ASSERT_FALSE(operatorCookie.empty());

    struct Case
    {
        std::string who;
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
    };
    // 401 means the server does not know who is asking, 403 that it knows and refuses. An
    // operator's cookie is not enough by itself: with the Origin of another site the same request
    // falls from 200 to 403. The viewer's recall names a snapshot this test does not create and
    // still expects 403, so the role is judged before the name is looked up.
    const std::vector<Case> cases = {
        {"nobody", "GET", "/api/units", {}, 401},
        {"nobody", "POST", unit, {}, 401},
        {"a wrong bearer", "GET", "/api/units", {bearer("not-the-passphrase")}, 401},
        {"a forged cookie", "GET", "/api/units", {{"Cookie", "oru_session=0123456789abcdef"}}, 401},
        {"a viewer's bearer", "GET", "/api/units", {bearer(ViewerPassphrase)}, 200},
        {"a viewer's bearer", "POST", unit, {bearer(ViewerPassphrase)}, 403},
        {"a viewer's cookie", "GET", "/api/session", {{"Cookie", viewerCookie}}, 200},
        {"a viewer's cookie (forged POST)", "POST", unit, {{"Cookie", viewerCookie}}, 403},
        {"a viewer's cookie", "POST", "/api/scan", {{"Cookie", viewerCookie}}, 403},
        {"a viewer's cookie", "POST", "/api/snapshots/Quiet/recall", {{"Cookie", viewerCookie}}, 403},
        {"an operator's cookie", "POST", unit, {{"Cookie", operatorCookie}}, 200},
        {"an operator's bearer", "POST", unit, {bearer(OperatorPassphrase)}, 200},
        {"an operator from another site",
         "POST",
         unit,
         {{"Cookie", operatorCookie}, {"Origin", "http://evil.example"}},
         403},
        {"an operator from its own page",
         "POST",
         unit,
         {{"Cookie", operatorCookie}, {"Origin", "http://127.0.0.1:" + std::to_string(port)}},
         200},
    };
    for (const auto& c : cases)
    {
        HttpCall call;
        call.method = c.method;
        call.target = c.target;
        call.headers = c.headers;
        if (c.method == "POST")
            call.body = change;
        const auto result = http(port, call);
        EXPECT_EQ(result.status, c.status)
            << c.who << ": " << c.method << " " << c.target << " -> " << result.body;
    }
    EXPECT_EQ(get(port, "/api/session", {{"Cookie", viewerCookie}}).json()["role"], "viewer");

    // The page itself needs a login; the login page does not. The cookie is HttpOnly and SameSite=Strict.
    const auto page = get(port, "/");
    // A browser asking for the page is sent on to the login form, whereas the API rows above
    // expect a plain 401 that a script can act on.
    EXPECT_EQ(page.status, 303u);
    EXPECT_EQ(page.header("location"), "/login");
    EXPECT_EQ(get(port, "/login").status, 200u);
    EXPECT_EQ(get(port, "/", {{"Cookie", viewerCookie}}).status, 200u);
    HttpCall login;
    login.method = "POST";
    login.target = "/login";
    login.body = "passphrase=" + OperatorPassphrase;
    login.contentType = "application/x-www-form-urlencoded";
    const auto loggedIn = http(port, login);
    EXPECT_EQ(loggedIn.status, 303u);
    EXPECT_EQ(loggedIn.header("location"), "/");
    // HttpOnly keeps the cookie out of reach of page scripts, and SameSite=Strict stops a browser
    // from sending it with requests that other sites start.
    EXPECT_NE(loggedIn.header("set-cookie").find("HttpOnly"), std::string::npos);
    EXPECT_NE(loggedIn.header("set-cookie").find("SameSite=Strict"), std::string::npos);

    // Logging out ends the session.
    EXPECT_EQ(post(port, "/api/logout", "", {{"Cookie", operatorCookie}}).status, 204u);
    // The old cookie is sent again by hand, so a 401 shows that the session ended on the server
    // and was not just cleared in the browser.
    EXPECT_EQ(get(port, "/api/units", {{"Cookie", operatorCookie}}).status, 401u);

    // Every response carries the security headers, and no wildcard CORS.
    const auto units = get(port, "/api/units", {bearer(ViewerPassphrase)});
    // The policy is read from an API answer on purpose of coverage: JSON has to carry it as well
    // as the page.
    EXPECT_NE(units.header("content-security-policy").find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(units.header("content-security-policy").find("unsafe-inline"), std::string::npos);
    EXPECT_EQ(units.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(units.header("access-control-allow-origin"), "");
}

TEST(ServerSecurity, LiveStreamOnlyForItsOwnOriginAndLoggedInClients)
{
    ServerHarness harness(twoUnits(112), withPassphrases());
    const uint16_t port = harness.port();
    const std::string own = "http://127.0.0.1:" + std::to_string(port);

    // Written as raw text so that the status line of a refused upgrade can be read. An accepted
    // upgrade leaves the connection open, and then the two-second limit ends the exchange.
    auto upgrade = [&](const std::string& headers)
    {
        return rawExchange(port,
                           "GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                               "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                               headers + "\r\n",
                           2s);
    };
    // rfind with position 0 looks only at the start of the text, so a result of 0 means "begins
    // with". The Origin is right here, and the missing login alone causes the 401.
    EXPECT_EQ(upgrade("Origin: " + own + "\r\n").rfind("HTTP/1.1 401", 0), 0u);
    // The passphrase is right here, so only the foreign Origin can cause the refusal. The same
    // passphrase with the server's own Origin is answered 101, switching protocols.
    EXPECT_EQ(upgrade("Origin: http://evil.example\r\nAuthorization: Bearer " + ViewerPassphrase + "\r\n")
                  .rfind("HTTP/1.1 403", 0),
              0u);
    EXPECT_EQ(upgrade("Origin: " + own + "\r\nAuthorization: Bearer " + ViewerPassphrase + "\r\n")
                  .rfind("HTTP/1.1 101", 0),
              0u);
    // The same access once more by session cookie instead of bearer token; the role in the hello
    // has to follow from that cookie.
    WsClient viewer(port, "/api/ws", {{"Origin", own}, {"Cookie", loginCookie(port, ViewerPassphrase)}});
    ASSERT_TRUE(viewer.open());
    const auto hello = viewer.waitFor([](const Json& m) { return m["event"] == "hello"; }, WaitLimit);
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["role"], "viewer");
}

TEST(ServerSecurity, RepeatedFailedLoginsAreSlowedPerAddress)
{
    ServerHarness harness(twoUnits(113), withPassphrases());
    const uint16_t port = harness.port();
    // Reads the default number of free failures instead of writing it down. This holds because
    // withPassphrases changes only the hash cost of the access limits and leaves that default in
    // force.
    for (int attempt = 0; attempt < AccessLimits{}.freeFailures; ++attempt)
        EXPECT_EQ(post(port, "/api/login", R"({"passphrase": "guess"})").status, 401u) << attempt;
    // Now the address must wait, even with the right passphrase.
    const auto slowed = post(port, "/api/login", "{\"passphrase\": \"" + OperatorPassphrase + "\"}");
    EXPECT_EQ(slowed.status, 429u);
    EXPECT_FALSE(slowed.header("retry-after").empty());
    // Login and bearer checks share one count per address, so switching from one to the other does
    // not give a client fresh attempts.
    const auto bearerSlowed = get(port, "/api/units", {bearer("guess")});
    EXPECT_EQ(bearerSlowed.status, 429u);
    // Waits as long as the server asked. The login after it must succeed, so the two requests
    // refused with 429 may not push the end of the wait past the time announced.
    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(slowed.header("retry-after"))));
    EXPECT_EQ(post(port, "/api/login", "{\"passphrase\": \"" + OperatorPassphrase + "\"}").status, 200u);
}

TEST(ServerSecurity, OpenAccessAnswersOnlyLoopbackHostNames)
{
    // A page of another site that made its name resolve to 127.0.0.1 still sends its own Host.
    ServerHarness harness(twoUnits(114));
    const uint16_t port = harness.port();
    EXPECT_EQ(get(port, "/api/units").status, 200u);
    EXPECT_EQ(get(port, "/api/units", {{"Host", "localhost:" + std::to_string(port)}}).status, 200u);
    // The connection comes from this machine as before and only the Host header differs, so it is
    // the name that gets judged, not the peer's address.
    EXPECT_EQ(get(port, "/api/units", {{"Host", "evil.example:" + std::to_string(port)}}).status, 403u);
    // Here the Host is a loopback one and the Origin is foreign, so the check of the Origin is
    // seen apart from the check of the Host.
    EXPECT_EQ(
        post(port, "/api/units/" + harness.mac(0), R"({"mute": [2]})", {{"Origin", "http://evil.example"}})
            .status,
        403u);
}

TEST(ServerSecurity, MalformedSlowAndSurplusClientsDoNotStopANormalOne)
{
    ServerOptions options;
    // The small cap and the one-second header limit let the test reach both bounds quickly. The
    // loops below count against this cap, so they follow when it changes.
    options.maxConnections = 6;
    options.headerTimeout = std::chrono::seconds(1);
    ServerHarness harness(twoUnits(115), options);
    const uint16_t port = harness.port();

    // Malformed HTTP: 400, then the server closes the connection.
    const std::string malformed = rawExchange(port, "GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n");
    // The Host line lacks its colon, which makes the header unreadable as HTTP; the next request
    // fails on its protocol name.
    EXPECT_EQ(malformed.rfind("HTTP/1.1 400", 0), 0u) << malformed;
    EXPECT_EQ(rawExchange(port, "BREW /pot HTCPCP/1.0\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);

    // A client that never finishes its headers is closed after the header time-out.
    const auto start = std::chrono::steady_clock::now();
    // This client would wait for 20 seconds, while the server's header limit is one second. Being
    // done in under 10 therefore shows that the server closed the connection.
    std::thread slowLoris(
        [&] { rawExchange(port, "GET /api/units HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", 20s); });
    // Served while the other client is still stalled. The check has to stay non-fatal: leaving the
    // test here would destroy a thread that has not been joined, which ends the whole process.
    EXPECT_EQ(get(port, "/api/units").status, 200u);
    slowLoris.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    // Connections beyond the cap are refused at once; the ones within it are served.
    boost::asio::io_context io;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> idle;
    // Opens five connections for a cap of six, which leaves one place for the normal request that
    // follows.
    for (std::size_t i = 0; i + 1 < options.maxConnections; ++i)
    {
        idle.push_back(std::make_unique<boost::asio::ip::tcp::socket>(io));
        idle.back()->connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
    }
    // The idle sockets have sent nothing, so the one-second header limit runs for them too. The
    // steps from here to the 503 need to stay quick, because the cap is no longer reached once
    // those places become free.
    const auto last = get(port, "/api/units"); // takes the last place
    EXPECT_EQ(last.status, 200u);
    auto extra = std::make_unique<boost::asio::ip::tcp::socket>(io);
    extra->connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
    // connect returns when the operating system has completed the TCP handshake, which can be
    // before the server counts the connection. Without this wait the next request could still find
    // a free place.
    while (harness.context().connections.load() < options.maxConnections)
        std::this_thread::sleep_for(10ms);
    const std::string refused = rawExchange(port, "GET /api/units HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
    // The idle ones time out (header time-out), and the server serves again.
    idle.clear();
    extra.reset();
    // The server needs a moment to notice the closed sockets, so the request is repeated until it
    // is served or the time is up.
    const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
    unsigned status = 0;
    while (status != 200 && std::chrono::steady_clock::now() < deadline)
    {
        status = get(port, "/api/units").status;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(status, 200u);
}

TEST(ServerSecurity, AWebSocketClientThatStopsReadingIsResyncedThenDroppedWithoutHarmingOthers)
{
    ServerOptions options;
    // A queue of four messages overflows after a few unsent events, and two seconds bound a write
    // that makes no progress, so a client that does not read reaches both limits within the test.
    options.socketQueueLimit = 4;
    options.writeTimeout = std::chrono::seconds(2);
    ServerHarness harness(twoUnits(116), options);
    const uint16_t port = harness.port();

    // A raw WebSocket client with a tiny receive window that reads nothing after the upgrade.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket stuck(io);
    stuck.open(boost::asio::ip::tcp::v4());
    // Has to come between open and connect, because the receive window is first announced in the
    // TCP handshake. With a large buffer the client's system would take in many events before the
    // server's writes stall.
    stuck.set_option(boost::asio::socket_base::receive_buffer_size(1024));
    stuck.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
    const std::string upgrade =
        "GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // Nothing is read from this socket afterwards, not even the answer to the upgrade, so data
    // fills the small buffer here first and then piles up on the server's side.
    boost::asio::write(stuck, boost::asio::buffer(upgrade));
    WsClient healthy(port, "/api/ws");
    ASSERT_TRUE(healthy.open());
    ASSERT_TRUE(healthy.waitFor([](const Json& m) { return m["event"] == "sync"; }, WaitLimit));

    // Plenty of events while it reads nothing: the unit reports on its own, again and again (in
    // bursts the link's receive queue takes whole), until the server gives up on the stuck client.
    // Paced, so that an instrumented server keeps up with the healthy client it must keep.
    std::array<uint8_t, UnitChannelCount> mutes{};
    const auto deadline = std::chrono::steady_clock::now() + 2 * WaitLimit;
    for (int round = 0;
         harness.context().connections.load() > 1 && std::chrono::steady_clock::now() < deadline; ++round)
    {
        // Writes one channel per round and flips the value after each full pass: rounds 0 to 23
        // write 0, rounds 24 to 47 write 1, and rounds 48 to 71 write 0 again. Round 30, for
        // example, mutes channel 7.
        mutes[static_cast<std::size_t>(round % 24)] = static_cast<uint8_t>(round / 24 % 2);
        // The code differs from the round before, so no two successive reports are alike. It stays
        // within 0 to 199, so the 200 waited for at the end can come only from the request for
        // -100 dB.
        harness.unit(0).setState(mutes, static_cast<uint8_t>(round % 200));
        ASSERT_TRUE(harness.unit(0).sendStateReport());
        if (round % 20 == 19)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(harness.context().connections.load(), 1u) << "the stuck client is still served";
    // The healthy client still follows: as an event, or in the whole state when it too fell behind
    // the flood (its queue is as short as the stuck one's).
    ASSERT_EQ(post(port, "/api/units/" + harness.mac(0), R"({"attenuationDb": -100})").status, 200u);
    // No starting position is given, so the search may cover messages from the flood as well. That
    // cannot mislead it, as code 200 does not occur there.
    EXPECT_TRUE(healthy.waitFor(
        [](const Json& m)
        {
            if (m["event"] == "state")
                return m["attenuationCode"] == 200;
            if (m["event"] != "sync")
                return false;
            const Json& units = m["units"];
            return std::any_of(units.begin(), units.end(),
                               [](const Json& unit) { return unit["attenuationCode"] == 200; });
        },
        WaitLimit));
}

namespace
{
// The suite a client with these settings agrees on with the server, or "" when the handshake fails.
std::string agreedSuite(uint16_t port, int version, const std::string& tls12Suites,
                        const std::string& tls13Suites)
{
    boost::asio::io_context io;
    // No peer verification is set up, so a failed handshake here is about versions and suites and
    // not about who issued the test certificate.
    boost::asio::ssl::context client(boost::asio::ssl::context::tls_client);
    SSL_CTX* native = client.native_handle();
    // The client offers whatever it is told to, even suites and versions OpenSSL now calls weak: the
    // server is the one that must refuse them.
    SSL_CTX_set_security_level(native, 0);
    // Equal lower and upper bounds leave one version to offer, so a refused version cannot be
    // hidden by falling back to another.
    SSL_CTX_set_min_proto_version(native, version);
    SSL_CTX_set_max_proto_version(native, version);
    // Suites for TLS 1.2 and below and those for TLS 1.3 go through separate OpenSSL calls, hence
    // the two parameters. A result other than 1 means that the local library cannot make the
    // offer, and the text returned then lets the caller tell this from a refusal by the server.
    if (!tls12Suites.empty() && SSL_CTX_set_cipher_list(native, (tls12Suites + ":@SECLEVEL=0").c_str()) != 1)
        return "(the client cannot offer " + tls12Suites + ")";
    if (!tls13Suites.empty() && SSL_CTX_set_ciphersuites(native, tls13Suites.c_str()) != 1)
        return "(the client cannot offer " + tls13Suites + ")";
    boost::beast::ssl_stream<boost::beast::tcp_stream> stream(io, client);
    boost::beast::error_code error;
    boost::beast::get_lowest_layer(stream).connect({boost::asio::ip::make_address_v4("127.0.0.1"), port},
                                                   error);
    boost::beast::get_lowest_layer(stream).expires_after(WaitLimit);
    // The handshake is tried only on a working connection. A failure of either step leaves the
    // error set and is reported as no agreed suite.
    if (!error)
        stream.handshake(boost::asio::ssl::stream_base::client, error);
    return error ? "" : SSL_get_cipher_name(stream.native_handle());
}
} // namespace

TEST(ServerSecurity, HttpsOffersOnlyCurrentProtocolsAndForwardSecretAeadSuitesInItsOwnOrder)
{
    const std::string folder = temporaryFolder("tls");
    const auto [certificate, key] = makeCertificate(folder);
    // The context comes from the server's own settings and only the certificate and key are added
    // here, so the versions and suites tested below are the ones TlsSettings chose.
    auto tls = TlsSettings::serverContext();
    tls->use_certificate_chain_file(certificate);
    tls->use_private_key_file(key, boost::asio::ssl::context::pem);
    ServerOptions options = withPassphrases();
    options.tls = tls;
    ServerHarness harness(twoUnits(117), options);
    const uint16_t port = harness.port();

    boost::asio::ssl::context client(boost::asio::ssl::context::tls_client);
    HttpCall call;
    call.method = "POST";
    call.target = "/api/login";
    call.body = "{\"passphrase\": \"" + OperatorPassphrase + "\"}";
    const auto login = http(port, call, &client);
    ASSERT_EQ(login.status, 200u) << login.body;
    // The Secure mark keeps a browser from sending the session cookie over plain HTTP.
    EXPECT_NE(login.header("set-cookie").find("Secure"), std::string::npos);
    // Plain HTTP on the HTTPS port gets no HTTP answer.
    EXPECT_EQ(get(port, "/api/units", {bearer(OperatorPassphrase)}).status, 0u);

    // Every answer over HTTPS tells the browser to keep to HTTPS, whatever it is.
    for (const std::string target : {"/", "/login", "/app.js", "/api/units", "/nothing-here"})
    {
        HttpCall page;
        page.target = target;
        const auto answer = http(port, page, &client);
        // A status of 0 stands for no HTTP answer. Without this line a failed request would show
        // up only as a missing header.
        EXPECT_NE(answer.status, 0u) << target;
        // max-age counts seconds: 365 * 86,400 = 31,536,000, one year. It is expected on a path
        // that does not exist as well as on real ones.
        EXPECT_EQ(answer.header("strict-transport-security"), "max-age=31536000") << target;
    }

    struct Offer
    {
        std::string what;
        int version;
        std::string tls12Suites;
        std::string tls13Suites;
        std::string agreed; // "": refused
    };
    // In two rows the client puts ChaCha20 first and AES-128-GCM last, yet AES-128-GCM must be
    // agreed on, so the server's order wins. The row with ChaCha20 alone shows that this suite is
    // supported and merely ranked lower. ECDHE in a TLS 1.2 suite name marks the ephemeral key
    // exchange that gives forward secrecy, which the plain AES-GCM names lack.
    const std::vector<Offer> offers = {
        {"TLS 1.2, the client's favourite last in the server's order", TLS1_2_VERSION,
         "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256", "",
         "ECDHE-RSA-AES128-GCM-SHA256"},
        {"TLS 1.2, ChaCha20 alone", TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", "",
         "ECDHE-RSA-CHACHA20-POLY1305"},
        {"TLS 1.2, CBC suites only", TLS1_2_VERSION,
         "ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA:AES128-SHA", "", ""},
        {"TLS 1.2, AEAD without forward secrecy", TLS1_2_VERSION, "AES128-GCM-SHA256:AES256-GCM-SHA384", "",
         ""},
        {"TLS 1.2, finite-field Diffie-Hellman", TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", "", ""},
        {"TLS 1.2, no encryption", TLS1_2_VERSION, "NULL-SHA256:ECDHE-RSA-NULL-SHA", "", ""},
        {"TLS 1.1", TLS1_1_VERSION, "ALL:COMPLEMENTOFALL", "", ""},
        {"TLS 1.0", TLS1_VERSION, "ALL:COMPLEMENTOFALL", "", ""},
        {"TLS 1.3, the client's favourite last in the server's order", TLS1_3_VERSION, "",
         "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256",
         "TLS_AES_128_GCM_SHA256"},
        {"TLS 1.3, CCM only", TLS1_3_VERSION, "", "TLS_AES_128_CCM_SHA256", ""},
    };
    for (const auto& offer : offers)
    {
        const auto agreed = agreedSuite(port, offer.version, offer.tls12Suites, offer.tls13Suites);
        // A suite this machine's OpenSSL cannot even offer is one no client here can agree on.
        if (offer.agreed.empty() && agreed.rfind("(the client cannot offer", 0) == 0)
            continue;
        // For an offer that should succeed, a client unable to make it counts as a failure: the
        // text in parentheses then differs from the expected suite.
        EXPECT_EQ(agreed, offer.agreed) << offer.what;
    }
    std::filesystem::remove_all(folder);
}

TEST(ServerSecurity, PlainHttpSetsNoStrictTransportSecurity)
{
    // No TLS context is given, so the harness speaks plain HTTP, where the standard for this
    // header does not allow it to be sent.
    ServerHarness harness(twoUnits(118));
    for (const std::string target : {"/", "/api/units", "/nothing-here"})
        EXPECT_EQ(get(harness.port(), target).header("strict-transport-security"), "") << target;
}

// Starts the real program once per row, because these refusals concern its command line and files.
// A refusal means exit status 2 and a line that names the cause.
TEST(ServeCommand, RefusesToServeBeyondLoopbackWithoutPassphrasesOrWithAReadableAuthFile)
{
    const std::string folder = temporaryFolder("refuse");
    struct Case
    {
        std::vector<std::string> arguments;
        std::string message;
    };
    const std::string authFile = folder + "/auth";
    // The temporary stream closes the file at the end of the statement. Mode 0644 then lets the
    // group and others read it, which is the condition the second row depends on.
    std::ofstream(authFile) << "operator: a-long-passphrase\n";
    ::chmod(authFile.c_str(), 0644);
    // The second row is refused although it listens on loopback only, so the file's mode matters
    // there too. The third passes a certificate option without its key, and the expected message
    // is about the missing partner, not about the file's content. The fourth gives a host name
    // where a numeric address is wanted. Port 0 asks the system for a free port.
    const std::vector<Case> cases = {
        {{"--listen", "0.0.0.0:0"}, "--auth-file FILE or --generate-auth"},
        {{"--listen", "127.0.0.1:0", "--auth-file", authFile}, "can be read by others"},
        {{"--listen", "127.0.0.1:0", "--tls-cert", authFile}, "go together"},
        {{"--listen", "localhost:80"}, "IPv4 address"},
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> arguments = {ORU_PATH, "serve", "--show", folder + "/show.json"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        arguments.push_back("127.0.0.1/32");
        osctest::ChildProcess oru(arguments, true);
        // Signal 0 is the null signal of POSIX and delivers nothing, so the program has to end by
        // its own decision within the limit.
        const int status = oru.signalAndWait(0, WaitLimit);
        // WEXITSTATUS has a meaning only when WIFEXITED is true, so the order of the conditions
        // matters. A program that dies from a signal fails the check.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << c.message << ": " << status;
        EXPECT_TRUE(oru.waitForLine(
            [&](const std::string& line) { return line.find(c.message) != std::string::npos; }, 1s))
            << c.message;
    }
    std::filesystem::remove_all(folder);
}

namespace
{
// Throttling bounds small enough to reach in a test, and a cheap hash for clear passphrases.
ServerOptions withSmallLimits()
{
    ServerOptions options = withPassphrases();
    // The tests below count up to these bounds: four logins per address, two operator sessions and
    // three viewer sessions. The wait after failures is capped at two seconds.
    options.accessLimits.loginsPerAddress = 4;
    options.accessLimits.operatorSessions = 2;
    options.accessLimits.viewerSessions = 3;
    options.accessLimits.longestWait = std::chrono::seconds(2);
    return options;
}

// The source is the loopback address the client connects from, which lets one machine appear as
// several clients to limits kept per address. Building the body with dump() takes care of the
// quoting that JSON needs.
HttpResult loginFrom(uint16_t port, const std::string& passphrase, const std::string& source,
                     std::vector<std::pair<std::string, std::string>> headers = {})
{
    HttpCall call;
    call.method = "POST";
    call.target = "/api/login";
    call.body = Json{{"passphrase", passphrase}}.dump();
    call.source = source;
    call.headers = std::move(headers);
    return http(port, call);
}

// Works on an answer already at hand, so the login can come from a chosen address. A refused login
// gives an empty text.
std::string cookieOf(const HttpResult& result)
{
    const std::string cookie = result.header("set-cookie");
    return cookie.substr(0, cookie.find(';'));
}
} // namespace

// The parts of this test use source addresses of their own, so failures and logins counted for one
// part do not slow down the next.
TEST(ServerSecurity, LoginThrottlingCannotBeWalkedAround)
{
    ServerHarness harness(twoUnits(131), withSmallLimits());
    const uint16_t port = harness.port();
    const std::string own = "http://127.0.0.1:" + std::to_string(port);

    // A login is a change: another site's page can neither log a browser in nor run up its failures.
    struct Case
    {
        std::string what;
        std::string target;
        std::string body;
        std::string contentType;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
    };
    const std::string good = "passphrase=" + ViewerPassphrase;
    const std::string goodJson = Json{{"passphrase", ViewerPassphrase}}.dump();
    // Apart from the row with the unknown key, the rows send the right passphrase, so a refusal
    // comes from the origin or the content type. "Origin: null" is accepted only together with
    // "Sec-Fetch-Site: same-origin", a header that browsers set themselves and page scripts
    // cannot.
    const std::vector<Case> cases = {
        {"form from another site",
         "/login",
         good,
         "application/x-www-form-urlencoded",
         {{"Origin", "http://evil.example"}},
         403},
        {"JSON from another site",
         "/api/login",
         goodJson,
         "application/json",
         {{"Origin", "http://evil.example"}},
         403},
        {"JSON as text/plain", "/api/login", goodJson, "text/plain", {}, 415},
        {"form as JSON", "/login", goodJson, "application/json", {}, 415},
        {"an unknown key",
         "/api/login",
         R"({"passphrase": "x", "role": "operator"})",
         "application/json",
         {},
         400},
        {"a form whose page names no origin",
         "/login",
         good,
         "application/x-www-form-urlencoded",
         {{"Origin", "null"}},
         403},
        {"a form of another site that names no origin",
         "/login",
         good,
         "application/x-www-form-urlencoded",
         {{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}},
         403},
        {"the form from its own page under no-referrer",
         "/login",
         good,
         "application/x-www-form-urlencoded",
         {{"Origin", "null"}, {"Sec-Fetch-Site", "same-origin"}},
         303},
        {"the form from its own page",
         "/login",
         good,
         "application/x-www-form-urlencoded",
         {{"Origin", own}},
         303},
    };
    for (const auto& c : cases)
    {
        HttpCall call;
        call.method = "POST";
        call.target = c.target;
        call.body = c.body;
        call.contentType = c.contentType;
        call.headers = c.headers;
        // Two of the rows log in successfully from this address, below the four that
        // withSmallLimits allows. Further successful rows have to stay within that bound.
        call.source = "127.0.0.2";
        const auto result = http(port, call);
        EXPECT_EQ(result.status, c.status) << c.what << " -> " << result.body;
        // A session cookie and the 303 go together: a refused row must not hand out a session.
        EXPECT_EQ(result.header("set-cookie").empty(), c.status != 303) << c.what;
    }

    // Two wrong guesses and a good login, again and again: the good logins do not forgive the guesses.
    const std::string guesser = "127.0.0.3";
    EXPECT_EQ(loginFrom(port, "guess-one", guesser).status, 401u);
    EXPECT_EQ(loginFrom(port, "guess-two", guesser).status, 401u);
    EXPECT_EQ(loginFrom(port, ViewerPassphrase, guesser).status, 200u);
    // The third failure of this address. Had the good login before it cleared the count, this
    // would be the first, and the next guess would be answered 401 instead of 429.
    EXPECT_EQ(loginFrom(port, "guess-three", guesser).status, 401u);
    const auto slowed = loginFrom(port, "guess-four", guesser);
    EXPECT_EQ(slowed.status, 429u) << slowed.body;
    // The right passphrase is refused as well during the wait, so the answer does not tell whether
    // a guess was right.
    EXPECT_EQ(loginFrom(port, ViewerPassphrase, guesser).status, 429u);
    // Another address is heard at once.
    EXPECT_EQ(loginFrom(port, ViewerPassphrase, "127.0.0.4").status, 200u);

    // Good logins from one address are bounded too.
    const std::string busy = "127.0.0.5";
    // Takes the bound from the same options the harness was built with: logins 1 to 4 pass, and
    // the fifth after the loop is refused.
    for (std::size_t i = 0; i < withSmallLimits().accessLimits.loginsPerAddress; ++i)
        EXPECT_EQ(loginFrom(port, ViewerPassphrase, busy).status, 200u) << i;
    const auto tooMany = loginFrom(port, ViewerPassphrase, busy);
    EXPECT_EQ(tooMany.status, 429u) << tooMany.body;
    // The status is the same as after failed guesses, so the message is what tells the two limits
    // apart.
    EXPECT_NE(tooMany.body.find("too many logins"), std::string::npos);
}

TEST(ServerSecurity, ViewerLoginsNeverEndAnOperatorsSession)
{
    ServerHarness harness(twoUnits(132), withSmallLimits());
    const uint16_t port = harness.port();
    const std::string operatorCookie = cookieOf(loginFrom(port, OperatorPassphrase, "127.0.1.1"));
    ASSERT_FALSE(operatorCookie.empty());
    std::vector<std::string> viewers;
    // Eight logins compete for three viewer places, so the first must be gone and the last still
    // valid. A source address of its own for each login keeps them below the limit of logins per
    // address.
    for (int i = 0; i < 8; ++i) // from many addresses, more than the viewer table holds
        viewers.push_back(cookieOf(loginFrom(port, ViewerPassphrase, "127.0.1." + std::to_string(10 + i))));
    // Operators and viewers are bounded separately, with two and three places here, so the surplus
    // of viewers has to be taken from the viewers' own places.
    EXPECT_EQ(get(port, "/api/session", {{"Cookie", operatorCookie}}).json()["role"], "operator");
    EXPECT_EQ(get(port, "/api/session", {{"Cookie", viewers.back()}}).json()["role"], "viewer");
    EXPECT_EQ(get(port, "/api/session", {{"Cookie", viewers.front()}}).status, 401u)
        << "the oldest viewer ends";
}

TEST(ServerSecurity, OneAddressCannotHoldEveryConnection)
{
    ServerOptions options = withPassphrases();
    options.maxConnections = 16;
    // One address may hold 4 of the 16 places, so the total is not what refuses the fifth
    // connection.
    options.maxConnectionsPerAddress = 4;
    options.unauthenticatedIdleTimeout = std::chrono::seconds(1);
    ServerHarness harness(twoUnits(133), options);
    const uint16_t port = harness.port();

    boost::asio::io_context io;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> idle;
    // Only 4 of these 17 attempts may be kept. If connections were counted in total alone, 16
    // would stay open and leave no place for the client from another address.
    for (int i = 0; i < 17; ++i) // one more than the server holds, all from one address
        idle.push_back(idleConnection(io, port, "127.0.2.1"));
    // The server counts a connection later than connect returns here, so the test waits for four
    // before it expects a refusal.
    while (harness.context().connections.load() < options.maxConnectionsPerAddress)
        std::this_thread::sleep_for(10ms);
    const std::string refused =
        rawExchange(port, "GET /api/session HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 5s, "127.0.2.1");
    EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
    HttpCall fromElsewhere;
    fromElsewhere.target = "/api/units";
    fromElsewhere.headers = {bearer(ViewerPassphrase)};
    fromElsewhere.source = "127.0.2.2";
    EXPECT_EQ(http(port, fromElsewhere).status, 200u);
    // At most four from the first address and the one just used from the second, five in all.
    EXPECT_LE(harness.context().connections.load(), options.maxConnectionsPerAddress + 1);
    idle.clear();

    // A connection that has not logged in is let go after the short idle time-out.
    const auto start = std::chrono::steady_clock::now();
    // HTTP/1.1 keeps a connection open unless told otherwise, so this exchange ends either at the
    // server's one-second idle limit or at the eight-second limit of the call. Less than five
    // seconds means that it was the server.
    const std::string answered = rawExchange(port, "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 8s,
                                             "127.0.2.3"); // keep-alive, then idle
    EXPECT_EQ(answered.rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "closed by the server, not by the test";
}

TEST(ServerSecurity, ABodySplitAcrossManyPacketsIsReadWhole)
{
    ServerHarness harness(twoUnits(134));
    const uint16_t port = harness.port();
    const std::string body = R"({"mute": [6]})";
    // Content-Length is computed from the body, so the server can tell at the end of the header
    // how many bytes are still to come.
    const std::string request =
        "POST /api/units/" + harness.mac(0) +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    boost::asio::io_context io;
    auto socket = idleConnection(io, port);
    // Turns off Nagle's algorithm, which would gather the single bytes into larger packets and
    // defeat the test.
    socket->set_option(boost::asio::ip::tcp::no_delay(true));
    for (char byte : request)
    {
        // One byte per write with a short pause splits the request inside its header lines, inside
        // the blank line and inside the JSON body.
        boost::asio::write(*socket, boost::asio::buffer(&byte, 1));
        std::this_thread::sleep_for(1ms);
    }
    std::string answer;
    boost::system::error_code error;
    std::array<char, 4096> chunk{};
    // The request asked for "Connection: close", so the server closes after its answer. read_some
    // then reports the end with zero bytes, nothing is appended, and the loop stops.
    while (!error)
        answer.append(chunk.data(), socket->read_some(boost::asio::buffer(chunk), error));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    // Place 5 of the array is channel 6, the one named in the body.
    EXPECT_TRUE(harness.waitForSet(0, [](const SimUnitState& state) { return state.mutes[5]; }));
}

TEST(ServerSecurity, PassphrasesAreKeptAsSlowSaltedHashes)
{
    // Two hashes of one passphrase differ (salted), name their cost, and check only that passphrase.
    const ScryptCost cheap{10, 8, 1};
    const std::string first = AccessControl::hashPassphrase("correct horse", cheap);
    const std::string second = AccessControl::hashPassphrase("correct horse", cheap);
    EXPECT_NE(first, second);
    // The cost stands in front of the salt and hash, so the text itself says how it has to be
    // checked.
    EXPECT_EQ(first.rfind("$scrypt$ln=10,r=8,p=1$", 0), 0u) << first;
    // Called without a cost, so this pins the default: a logarithm of 15 means N = 32,768, and p=3
    // runs the costly part three times.
    EXPECT_EQ(AccessControl::hashPassphrase("x-long-enough").rfind("$scrypt$ln=15,r=8,p=3$", 0), 0u);

    const auto parsed =
        AccessControl::parseAuthText("# the crew\noperator: " + first + "\nviewer: clear-viewer-1\n");
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed.value().size(), 2u);
    EXPECT_TRUE(parsed.value()[0].hashed());
    EXPECT_FALSE(parsed.value()[1].hashed());
    EXPECT_EQ(parsed.value()[1].line, 3);
    AccessControl access(parsed.value());
    EXPECT_EQ(access.checkNow("127.0.0.1", "correct horse", AccessControl::Purpose::Login).role,
              Role::Operator);
    EXPECT_EQ(access.checkNow("127.0.0.1", "clear-viewer-1", AccessControl::Purpose::Login).role,
              Role::Viewer);
    // The last letter is missing; a passphrase that matches only in its first part gives no role.
    EXPECT_EQ(access.checkNow("127.0.0.1", "correct hors", AccessControl::Purpose::Login).role, Role::None);

    // Broken lines are refused with their place, never half read.
    for (const std::string& bad : std::vector<std::string>{
             "operator: short", "admin: a-long-passphrase", "operator: $scrypt$ln=15,r=8,p=3$AAAA$AAAA",
             "operator: $scrypt$ln=40,r=8,p=1$" + std::string(24, 'A') + "$" + std::string(44, 'A'),
             "operator: $scrypt$ln=15,r=8$QUJDREVGR0g=$" + std::string(44, 'A'), "# only a comment", ""})
    {
        // The texts hold, in turn, a passphrase that is too short, an unknown role, a salt and
        // hash that are too short, a logarithm of 40, which with r=8 would need 2 to the 50th
        // bytes, and a cost without its p part. A text with no entry is an error too, not an empty
        // list.
        const auto refused = AccessControl::parseAuthText(bad, "auth");
        EXPECT_FALSE(refused) << bad;
    }
}

TEST(ServerSecurity, SlowPassphraseChecksWaitOnTheirOwnThreadAndAreBounded)
{
    AccessLimits limits;
    limits.pendingChecks = 2;
    limits.pendingChecksPerAddress = 1;
    // Hashed at the default cost, unlike in most tests here, because the first check must last
    // long enough for the later requests to find it pending.
    AccessControl access({{Role::Operator, AccessControl::hashPassphrase("operator-passphrase-1")}}, limits);
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::pair<std::string, AccessControl::Check>> answers;
    const auto caller = std::this_thread::get_id();
    std::thread::id checker;
    // The callback copies the client because the parameters of ask may be gone when it runs. Its
    // other captures are references to locals of the test, so those locals have to outlive the
    // callbacks.
    auto ask = [&](const std::string& client, const std::string& secret)
    {
        access.check(client, secret, AccessControl::Purpose::Login,
                     [&, client](AccessControl::Check check)
                     {
                         std::lock_guard<std::mutex> lock(mutex);
                         // A refused request may be answered straight away on the calling thread,
                         // so only answers of real checks record which thread they ran on.
                         if (!check.busy)
                             checker = std::this_thread::get_id();
                         answers.emplace_back(client, check);
                         done.notify_all();
                     });
    };
    // Each check takes a noticeable time, so the later ones find the first still waiting.
    ask("127.0.3.1", "operator-passphrase-1");
    ask("127.0.3.1", "operator-passphrase-1"); // a second from the same address: refused unheard
    // Accepted: the first address holds one of the two places, and this request takes the second,
    // which leaves none for the one after it.
    ask("127.0.3.2", "wrong-passphrase");
    ask("127.0.3.3", "operator-passphrase-1"); // a third in all: refused unheard
    // Locked only after the last request is made. A refusal answered on this thread takes the same
    // mutex, and one thread cannot lock a std::mutex twice.
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is tested before sleeping, so answers that came earlier are not missed. The
    // check is fatal because the calls of front() below need the entries to exist.
    ASSERT_TRUE(done.wait_for(lock, WaitLimit, [&] { return answers.size() == 4; }));
    // Refusals can overtake the slow checks, so the answers are grouped by client before they are
    // judged.
    std::map<std::string, std::vector<AccessControl::Check>> byClient;
    for (const auto& [client, check] : answers)
        byClient[client].push_back(check);
    ASSERT_EQ(byClient["127.0.3.1"].size(), 2u);
    // Counts the refusals instead of looking at a position, since the order of the two answers
    // from this address is not assumed.
    EXPECT_EQ(std::count_if(byClient["127.0.3.1"].begin(), byClient["127.0.3.1"].end(),
                            [](const auto& check) { return check.busy; }),
              1);
    EXPECT_TRUE(byClient["127.0.3.3"].front().busy);
    EXPECT_FALSE(byClient["127.0.3.2"].front().busy);
    // A wrong passphrase and a refusal unheard are different answers: this one was really checked
    // and gave no role, while a busy answer says nothing about the passphrase.
    EXPECT_EQ(byClient["127.0.3.2"].front().role, Role::None);
    EXPECT_NE(checker, caller) << "a slow check ran on the caller's thread";
}
