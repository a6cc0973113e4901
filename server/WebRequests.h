#pragma once

#include "server/RemoteApi.h"
#include "server/ServerContext.h"

#include <boost/beast/http.hpp>

#include <optional>
#include <string>

// What the server does with one HTTP request, decided without any socket: who is asking (a session
// cookie, a bearer token, or open access on loopback), whether they may, and whether it is a page,
// a login, an API call or a WebSocket upgrade. Every response carries the same security headers.
namespace WebRequests
{
using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

constexpr const char* sessionCookie = "oru_session";
constexpr const char* contentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

struct Decision
{
    enum class Kind
    {
        Respond, // send `response`
        Api,     // hand `api` to the API, then send its reply
        Upgrade, // accept the WebSocket
        Check    // check `secret` slowly (AccessControl::check), then decide again with the result
    };
    Kind kind = Kind::Respond;
    Response response;
    ApiRequest api;
    // Who is asking (None: nobody who logged in); Upgrade: where the client's live stream resumes.
    Role role = Role::None;
    std::optional<uint64_t> since;
    std::string sinceInstance;
    // Check: a passphrase or bearer token, and what it is for.
    std::string secret;
    AccessControl::Purpose purpose = AccessControl::Purpose::Login;
};

// `client`: the peer's address; `tls`: the connection is HTTPS. `checked`: the result of the slow check
// that an earlier decision on this request asked for.
Decision decide(const Request& request, const std::string& client, bool tls, ServerContext& context,
                const AccessControl::Check* checked = nullptr);

// A response to `request` with a body and the headers every response carries.
Response respond(const Request& request, unsigned status, std::string body, const std::string& contentType);
Response respondJson(const Request& request, unsigned status, const nlohmann::ordered_json& body);
Response fromApi(const Request& request, const ApiReply& reply);
// An error when no request could be read (malformed, too large): the connection closes after it.
Response unreadable(unsigned status, const std::string& message);
// A request whose handling failed inside the server: 500, and the connection goes on.
Response internalError(const Request& request);
} // namespace WebRequests
