/*
 * Turns one parsed HTTP request into a Decision: a finished response, an API call, a WebSocket
 * upgrade or a secret to verify. The target and the Host are checked first, then the caller's role
 * is worked out, and then the path is matched, so the later branches can rely on that role.
 * Passphrases and bearer tokens not yet known take two passes: the first returns Kind::Check with
 * the secret, and the caller runs decide again on the same request with the outcome. Sessions,
 * tokens and failure counts live in the shared ServerContext, not here.
 */
#include "server/WebRequests.h"

#include "server/ApiValues.h"
#include "server/WebAssets.h"
#include "unit/UnitJson.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <optional>

namespace WebRequests
{
namespace
{
namespace http = boost::beast::http;
using Json = nlohmann::ordered_json;

// Borrows the characters without copying, so the result is valid only while the owner of the text,
// usually the request, is alive.
std::string_view view(boost::beast::string_view text)
{
    return {text.data(), text.size()};
}

// Called by respond and unreadable, through which the other helpers here build their responses.
// Headers added after that use set, which replaces a field of the same name, so a later
// Cache-Control would override the no-store given here.
void secure(Response& response)
{
    response.set("Content-Security-Policy", contentSecurityPolicy);
    response.set("X-Content-Type-Options", "nosniff");
    response.set(http::field::x_frame_options, "DENY");
    response.set("Referrer-Policy", "no-referrer");
    response.set(http::field::cache_control, "no-store");
}

Json errorBody(const std::string& message)
{
    return Json{{"error", message}};
}

// Leaves kind at its default, Respond, and role at None, which decide later fills in with the
// caller's role.
Decision respondWith(Response response)
{
    Decision decision;
    decision.response = std::move(response);
    return decision;
}

// 303 makes the browser follow with a GET whatever the first method was, so a posted login form is
// not sent again to the new location.
Decision redirect(const Request& request, const std::string& location)
{
    Response response = respond(request, 303, "", "text/plain; charset=utf-8");
    response.set(http::field::location, location);
    return respondWith(std::move(response));
}

// A loopback name a browser uses for this machine: "127.0.0.1:8080", "localhost", "[::1]:8080".
bool loopbackHost(std::string_view host)
{
    // An IPv6 address contains colons of its own, so the bracketed form has to be handled before
    // the search for a port below.
    if (!host.empty() && host.front() == '[')
        return boost::algorithm::starts_with(host, "[::1]");
    const auto colon = host.rfind(':');
    const std::string_view name = host.substr(0, colon);
    if (boost::algorithm::iequals(name, "localhost"))
        return true;
    boost::system::error_code bad;
    const auto address = boost::asio::ip::make_address_v4(std::string(name), bad);
    return !bad && address.is_loopback();
}

std::string ownOrigin(const Request& request, bool tls)
{
    return std::string(tls ? "https://" : "http://") + std::string(request[http::field::host]);
}

// A browser names the page a request comes from; one from another site is refused.
bool foreignOrigin(const Request& request, bool tls)
{
    // A request with no Origin header is not treated as foreign, which lets clients other than
    // browsers in.
    const auto origin = request.find(http::field::origin);
    return origin != request.end() && !boost::algorithm::iequals(origin->value(), ownOrigin(request, tls));
}

// An empty token with a maximum age of 0 makes the browser delete the cookie, which is how logout
// uses this. Secure is added only under TLS, because browsers may refuse such a cookie over plain
// HTTP.
std::string sessionCookieHeader(const std::string& token, bool tls, int maxAgeSeconds)
{
    return std::string(sessionCookie) + "=" + token +
           "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(maxAgeSeconds) +
           (tls ? "; Secure" : "");
}

// The wait appears both in the message for people and in Retry-After for programs; json only
// chooses the form of the body.
Decision tooManyFailures(const Request& request, std::chrono::seconds wait, bool json)
{
    const std::string message =
        "too many failed logins from this address; try again in " + std::to_string(wait.count()) + " s";
    Response response = json ? respondJson(request, 429, errorBody(message))
                             : respond(request, 429, message + "\n", "text/plain; charset=utf-8");
    response.set(http::field::retry_after, std::to_string(wait.count()));
    return respondWith(std::move(response));
}

// Whether the client takes a gzip body: "gzip" (or "x-gzip") or "*" listed with a weight above zero,
// and gzip not refused by name ("gzip;q=0").
bool acceptsGzip(const Request& request)
{
    // Empty means that gzip was not mentioned, which must stay distinct from a refusal by name.
    std::optional<bool> named;
    bool any = false;
    for (const auto& [coding, parameters] : http::ext_list(request[http::field::accept_encoding]))
    {
        bool wanted = true;
        // A weight is zero when it has no character besides zeros and dots: "0.5" has a 5 and is
        // wanted, "0.000" is not. A coding without q keeps the default, wanted.
        for (const auto& [name, value] : parameters)
            if (boost::algorithm::iequals(name, "q"))
                wanted = value.find_first_not_of("0.") != boost::beast::string_view::npos; // q=0, 0.0, 0.000
        if (boost::algorithm::iequals(coding, "gzip") || boost::algorithm::iequals(coding, "x-gzip"))
            named = wanted;
        else if (coding == "*")
            any = wanted;
    }
    // A named entry beats the wildcard: "gzip;q=0, *" gives false although any is true, while "br,
    // *" leaves named empty and gives true. Without the header both stay unset and the plain body
    // is sent.
    return named.value_or(any);
}

// A file of the page, compressed when the client takes it; caches learn that the answer depends on it.
Response serveAsset(const Request& request, const WebAsset& asset)
{
    const bool compressed = !asset.gzipped.empty() && acceptsGzip(request);
    Response response = respond(request, 200, std::string(compressed ? asset.gzipped : asset.body),
                                std::string(asset.contentType));
    if (compressed)
        response.set(http::field::content_encoding, "gzip");
    // Set for the plain body too, since that choice also came from the request's header. An asset
    // with no gzip form has one answer for everybody and needs no Vary.
    if (!asset.gzipped.empty())
        response.set(http::field::vary, "Accept-Encoding");
    return response;
}

// A check refused unheard: the address must wait, or too many checks are waiting already.
std::optional<Decision> refusedUnheard(const Request& request, const AccessControl::Check& check, bool json)
{
    // Callers must ask this before reading check.role: a check that was never carried out would
    // otherwise be counted and logged as a failed login.
    if (check.busy)
    {
        const std::string message = "too many logins are being checked; try again in a moment";
        Response response = json ? respondJson(request, 503, errorBody(message))
                                 : respond(request, 503, message + "\n", "text/plain; charset=utf-8");
        response.set(http::field::retry_after, "1");
        return respondWith(std::move(response));
    }
    // Tested before the bare retryAfter below, because this case carries a wait as well and would
    // otherwise be reported as too many failed logins.
    if (check.tooManyLogins)
    {
        const std::string message = "too many logins from this address; try again in " +
                                    std::to_string(check.retryAfter.count()) + " s";
        Response response = json ? respondJson(request, 429, errorBody(message))
                                 : respond(request, 429, message + "\n", "text/plain; charset=utf-8");
        response.set(http::field::retry_after, std::to_string(check.retryAfter.count()));
        return respondWith(std::move(response));
    }
    if (check.retryAfter.count() > 0)
        return tooManyFailures(request, check.retryAfter, json);
    return std::nullopt;
}

// The second pass repeats the earlier tests on the same request and arrives at the same branch,
// this time with checked set. The purpose tells the checker whether the secret is a passphrase or
// a bearer token.
Decision checkLater(std::string secret, AccessControl::Purpose purpose)
{
    Decision decision;
    decision.kind = Decision::Kind::Check;
    decision.secret = std::move(secret);
    decision.purpose = purpose;
    return decision;
}

// Whether a login comes from another site's page. A browser names the page's origin; under this
// server's "Referrer-Policy: no-referrer" it names a form's origin as "null", and then its
// Sec-Fetch-Site says whether the form is this site's own.
bool foreignLogin(const Request& request, bool tls)
{
    // "same-origin" is the site's own page and "none" is a request the user started directly, such
    // as from the address bar. Other values, including "same-site" from a sibling host, are
    // refused whatever Origin says.
    const auto site = request.find("Sec-Fetch-Site");
    if (site != request.end() && !boost::algorithm::iequals(site->value(), "same-origin") &&
        !boost::algorithm::iequals(site->value(), "none"))
        return true;
    const auto origin = request.find(http::field::origin);
    // If Sec-Fetch-Site is present here, it has already passed the test above, so a "null" origin
    // is accepted. Without it nothing shows where the form came from, and the login is refused.
    if (origin != request.end() && origin->value() == "null")
        return site == request.end();
    return foreignOrigin(request, tls);
}

// A login is a change like any other: only from this site's own pages, with the body type it names.
Decision login(const Request& request, const std::string& client, bool tls, ServerContext& context, bool json,
               const AccessControl::Check* checked)
{
    // The origin, body type and body format are tested before any secret is handed on, so a
    // malformed or foreign login costs no slow check and does not count as a failed one.
    if (foreignLogin(request, tls))
        return respondWith(respondJson(request, 403, errorBody("requests from another site are refused")));
    const auto type = request[http::field::content_type];
    const char* expected = json ? "application/json" : "application/x-www-form-urlencoded";
    // A prefix match, so that parameters are allowed: "application/json; charset=utf-8" passes.
    if (!boost::algorithm::istarts_with(type, expected))
        return respondWith(respondJson(request, 415, errorBody(std::string("the body must be ") + expected)));
    std::string passphrase;
    if (json)
    {
        const auto body = ApiValues::objectBody(request.body());
        if (!body)
            return respondWith(respondJson(request, 400, errorBody(body.error())));
        // A misspelt key is answered with 400 here instead of being checked as if no passphrase
        // had been given.
        if (const auto unknown = ApiValues::unknownKey(body.value(), {"passphrase"}))
            return respondWith(respondJson(request, 400, errorBody(*unknown)));
        const auto given = ApiValues::optionalString(body.value(), "passphrase");
        if (!given)
            return respondWith(respondJson(request, 400, errorBody(given.error())));
        passphrase = given.value();
    }
    else
        passphrase = ApiValues::formField(request.body(), "passphrase");
    // First pass: hand the passphrase out to be checked. On the second pass it is read from the
    // body again but not used, since checked already holds the outcome.
    if (checked == nullptr)
        return checkLater(std::move(passphrase), AccessControl::Purpose::Login);
    if (auto refused = refusedUnheard(request, *checked, json))
        return std::move(*refused);
    // The unheard refusals are gone by now, so None means that the passphrase was checked and is
    // wrong.
    if (checked->role == Role::None)
    {
        ++context.figures->failedLogins;
        if (context.log)
            context.log("failed login from " + client);
        return json ? respondWith(respondJson(request, 401, errorBody("wrong passphrase")))
                    : redirect(request, "/login?failed=1");
    }
    // The cookie's age comes from the same constant as the session's lifetime, so the two change
    // together.
    const int maxAge = static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(AccessControl::sessionLifetime).count());
    Decision decision = json ? respondWith(respondJson(request, 200, Json{{"role", roleName(checked->role)}}))
                             : redirect(request, "/");
    decision.response.set(http::field::set_cookie, sessionCookieHeader(checked->token, tls, maxAge));
    // The role worked out before the login came from the old cookie, if any. Setting the new one
    // here makes decide keep it.
    decision.role = checked->role;
    return decision;
}
} // namespace

Response respond(const Request& request, unsigned status, std::string body, const std::string& contentType)
{
    Response response{static_cast<http::status>(status), request.version()};
    response.set(http::field::server, "oru");
    response.set(http::field::content_type, contentType);
    secure(response);
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    // Derives Content-Length from the body, so it has to follow the body's assignment and precede
    // the clearing for HEAD.
    response.prepare_payload();
    if (request.method() == http::verb::head)
        response.body().clear(); // the length of what a GET would get, and no body
    return response;
}

Response respondJson(const Request& request, unsigned status, const nlohmann::ordered_json& body)
{
    return respond(request, status, UnitJson::dumpLine(body) + "\n", "application/json");
}

// An empty contentType marks a JSON reply, taken from reply.body; otherwise reply.text is sent
// unchanged under the type given.
Response fromApi(const Request& request, const ApiReply& reply)
{
    Response response = reply.contentType.empty()
                            ? respondJson(request, reply.status, reply.body)
                            : respond(request, reply.status, reply.text, reply.contentType);
    if (!reply.allow.empty())
        response.set(http::field::allow, reply.allow);
    return response;
}

Response unreadable(unsigned status, const std::string& message)
{
    // There is no request to copy the version from, so the answer is HTTP/1.1 (11 in Beast's
    // notation).
    Response response{static_cast<http::status>(status), 11};
    response.set(http::field::server, "oru");
    response.set(http::field::content_type, "application/json");
    secure(response);
    // After a failed parse it is unknown where a next request would begin, so the connection
    // cannot be reused.
    response.keep_alive(false);
    response.body() = UnitJson::dumpLine(errorBody(message)) + "\n";
    response.prepare_payload();
    return response;
}

namespace
{
// The role is handed back through who as soon as it is known. Returns before that point, including
// those asking for a check, leave it as the caller set it.
Decision decideAs(const Request& request, const std::string& client, bool tls, ServerContext& context,
                  const AccessControl::Check* checked, Role& who)
{
    const auto target = ApiValues::parseTarget(view(request.target()));
    if (!target)
        return respondWith(respondJson(request, 400, errorBody(target.error())));
    const auto& segments = target.value().segments;
    const bool api = !segments.empty() && segments.front() == "api";
    // The metrics page is read as the API is, and also with a scraper's own token.
    const bool metrics = target.value().path == "/metrics";
    const bool required = context.access->required();

    // Open access is for this machine only: a page of another site that renamed itself to a loopback
    // address (DNS rebinding) still names its own host, and is refused.
    if (!required && !loopbackHost(view(request[http::field::host])))
        return respondWith(
            respondJson(request, 403, errorBody("this server answers to loopback host names only")));

    // Who is asking.
    Role role = Role::None;
    bool byCookie = false;
    const auto authorization = request[http::field::authorization];
    // A login request must not enter the bearer branch even if it carries such a header: on the
    // second pass checked holds the result for the passphrase, and that branch would take it for
    // the token's.
    const bool loggingIn =
        target.value().path == "/login" || (api && segments.size() == 2 && segments[1] == "login");
    // The order of this chain matters. On the metrics page the scraper's token is tried before the
    // general bearer branch, so a match needs no slow check; a token that does not match goes on
    // to that branch like any other.
    if (!required)
        role = Role::Operator;
    else if (metrics && context.metricsToken && boost::algorithm::istarts_with(authorization, "Bearer ") &&
             context.metricsToken->matches(view(authorization.substr(7))))
        role = Role::Viewer; // for this page only
    else if (boost::algorithm::istarts_with(authorization, "Bearer ") && !loggingIn)
    {
        // "Bearer " is 7 characters long; the token is the rest.
        const std::string token(view(authorization.substr(7)));
        // A token already known gets its role at once. It is asked for on the second pass too, and
        // checked is consulted only if the token is still unknown.
        role = context.access->knownBearer(token);
        if (role == Role::None)
        {
            if (checked == nullptr)
                return checkLater(token, AccessControl::Purpose::Bearer);
            if (auto refused = refusedUnheard(request, *checked, true))
                return std::move(*refused);
            if (checked->role == Role::None)
            {
                ++context.figures->failedLogins;
                if (context.log)
                    context.log("refused bearer token from " + client);
            }
            // A refused token is not answered here. The role stays None and the path rules below
            // decide: an API call gets 401, while a public asset is still served.
            role = checked->role;
        }
    }
    else
    {
        role = context.access->session(
            ApiValues::cookieValue(view(request[http::field::cookie]), sessionCookie));
        // Says only that the cookie was the means of identification, not that it named a live
        // session. Requests without any Authorization header come this way as well.
        byCookie = true;
    }
    who = role;
    // HEAD takes every path that GET takes; respond removes the body at the end.
    const bool get = request.method() == http::verb::get || request.method() == http::verb::head;
    const bool post = request.method() == http::verb::post;

    // Both login paths are handled before any test of the role, since a caller who has none must
    // be able to reach them.
    if (target.value().path == "/login")
    {
        if (post)
            return login(request, client, tls, context, false, checked);
        if (!get)
            return respondWith(respondJson(request, 405, errorBody("/login takes GET or POST")));
        const WebAsset* page = findWebAsset("/login.html");
        return respondWith(page == nullptr
                               ? respond(request, 404, "no login page\n", "text/plain; charset=utf-8")
                               : serveAsset(request, *page));
    }
    if (api && segments.size() == 2 && segments[1] == "login")
    {
        if (!post)
            return respondWith(respondJson(request, 405, errorBody("/api/login takes POST")));
        return login(request, client, tls, context, true, checked);
    }

    if (!api && !metrics)
    {
        if (!get)
            return respondWith(respondJson(request, 405, errorBody("pages take GET")));
        const std::string& path = target.value().path;
        const bool page = path == "/" || path == "/index.html";
        // Only the main page asks for a role, and sends a visitor without one to the login page.
        // Other assets are served without one.
        if (page && role == Role::None)
            return redirect(request, "/login");
        const WebAsset* asset = findWebAsset(path);
        if (asset == nullptr)
            return respondWith(respond(request, 404, "not found\n", "text/plain; charset=utf-8"));
        return respondWith(serveAsset(request, *asset));
    }

    // The API and the live stream.
    if (role == Role::None)
    {
        Response response =
            respondJson(request, 401, errorBody("log in first: a session cookie or a bearer token"));
        // HTTP asks for this header on a 401. Naming Bearer and not Basic keeps browsers from
        // opening their own password prompt.
        response.set(http::field::www_authenticate, "Bearer");
        return respondWith(std::move(response));
    }
    // Applies to reads as well as changes. Browsers do not hold WebSocket handshakes to the
    // same-origin rule, so the stream depends on the Origin being compared here before the
    // upgrade.
    if (foreignOrigin(request, tls))
        return respondWith(respondJson(request, 403, errorBody("requests from another site are refused")));

    if (segments.size() == 2 && segments[1] == "ws")
    {
        if (!boost::beast::websocket::is_upgrade(request))
            return respondWith(respondJson(request, 426, errorBody("/api/ws is a WebSocket")));
        Decision decision;
        decision.kind = Decision::Kind::Upgrade;
        decision.role = role;
        const auto& query = target.value().query;
        if (const auto since = query.find("since"); since != query.end())
        {
            try
            {
                std::size_t used = 0;
                // stoull stops at the first character that is not a digit, so used is compared
                // with the length: "12x" gives 2 of 3 and is ignored. Empty or too large numbers
                // throw. In these cases since stays unset and the stream still opens, without a
                // resume point.
                const uint64_t number = std::stoull(since->second, &used);
                if (used == since->second.size())
                    decision.since = number;
            }
            catch (const std::exception&)
            {
            }
        }
        if (const auto instance = query.find("instance"); instance != query.end())
            decision.sinceInstance = instance->second;
        return decision;
    }
    if (segments.size() == 2 && segments[1] == "session")
    {
        if (!get)
            return respondWith(respondJson(request, 405, errorBody("/api/session takes GET")));
        return respondWith(respondJson(request, 200,
                                       Json{{"role", roleName(role)},
                                            {"authRequired", required},
                                            {"version", context.settings.version},
                                            {"instance", context.feed->instance()}}));
    }
    if (segments.size() == 2 && segments[1] == "logout")
    {
        if (!post)
            return respondWith(respondJson(request, 405, errorBody("/api/logout takes POST")));
        // A caller with a bearer token, or under open access, has no session to end here, yet
        // still gets the header that deletes the cookie.
        if (byCookie)
            context.access->logout(ApiValues::cookieValue(view(request[http::field::cookie]), sessionCookie));
        Response response = respond(request, 204, "", "application/json");
        response.set(http::field::set_cookie, sessionCookieHeader("", tls, 0));
        return respondWith(std::move(response));
    }
    // A POST without a body needs no type. With one, it must be JSON, which a plain HTML form on
    // another site cannot send.
    if (post && !request.body().empty())
    {
        const auto type = request[http::field::content_type];
        if (!boost::algorithm::istarts_with(type, "application/json"))
            return respondWith(respondJson(request, 415, errorBody("the body must be application/json")));
    }
    Decision decision;
    decision.kind = Decision::Kind::Api;
    // Methods besides GET, HEAD and POST are not refused here but passed on as Other, for the API
    // to answer.
    decision.api.method = get    ? ApiRequest::Method::Get
                          : post ? ApiRequest::Method::Post
                                 : ApiRequest::Method::Other;
    decision.api.target = target.value();
    decision.api.body = request.body();
    decision.api.role = role;
    decision.api.origin = std::string("web ") + roleName(role) + " " + client;
    return decision;
}
} // namespace

Decision decide(const Request& request, const std::string& client, bool tls, ServerContext& context,
                const AccessControl::Check* checked)
{
    Role who = Role::None;
    Decision decision = decideAs(request, client, tls, context, checked, who);
    // Fills in the role only where decideAs left None, so the role gained by a login stands. A
    // viewer's 404, for example, thus still carries Viewer.
    if (decision.role == Role::None)
        decision.role = who;
    return decision;
}

// Unlike unreadable, this has a request to answer, so version and keep-alive follow it.
Response internalError(const Request& request)
{
    return respondJson(request, 500, errorBody("internal error: the request was not carried out"));
}
} // namespace WebRequests
