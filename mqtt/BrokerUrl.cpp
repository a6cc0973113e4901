/*
 * Parses a broker URL by cutting pieces off a view of the text: first the scheme, which sets TLS
 * and the default port, then one trailing slash, then host and port. Each failed check returns a
 * refusal that starts with the text as given. text() does the reverse and writes the port even
 * when it was the default.
 */
#include "mqtt/BrokerUrl.h"

#include <cctype>

namespace
{
using Result = ValueResult<BrokerUrl>;

bool hostCharacter(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

Result refuse(std::string_view text, const std::string& why)
{
    return Result::refused(std::string(text) + ": " + why);
}
} // namespace

ValueResult<BrokerUrl> BrokerUrl::parse(std::string_view text)
{
    BrokerUrl url;
    std::string_view rest = text;
    if (rest.substr(0, 7) == "mqtt://")
        rest.remove_prefix(7);
    else if (rest.substr(0, 8) == "mqtts://")
    {
        rest.remove_prefix(8);
        url.tls = true;
        url.port = defaultTlsPort;
    }
    else
        return refuse(text, "expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
    if (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    if (rest.find('@') != std::string_view::npos)
        return refuse(text, "a user name or password does not go in the URL; give --credentials FILE");
    if (rest.find('/') != std::string_view::npos || rest.find('?') != std::string_view::npos)
        return refuse(text, "the URL names a broker only, without a path");

    std::string_view portText;
    // Brackets keep an IPv6 address's own colons apart from the one before the port. Once the
    // address is cut off, rest is empty or ":PORT", which the colon test further down relies on.
    if (!rest.empty() && rest.front() == '[')
    {
        const auto close = rest.find(']');
        if (close == std::string_view::npos)
            return refuse(text, "an IPv6 address needs its closing ]");
        url.host = std::string(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
        if (!rest.empty())
        {
            if (rest.front() != ':')
                return refuse(text, "expected :PORT after the address");
            portText = rest.substr(1);
        }
        for (const char c : url.host)
            if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != ':' && c != '.')
                return refuse(text, "'" + url.host + "' is not an IPv6 address");
    }
    else
    {
        // Without brackets the first colon ends the host, so "fe80::1" splits into host "fe80" and
        // port ":1" and is refused at the port. With no colon, substr takes everything.
        const auto colon = rest.find(':');
        url.host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos)
            portText = rest.substr(colon + 1);
        for (const char c : url.host)
            if (!hostCharacter(c))
                return refuse(text, "'" + url.host + "' is not a host name or address");
    }
    if (url.host.empty())
        return refuse(text, "the broker's host is missing");
    if (rest.find(':') != std::string_view::npos)
    {
        // Five digits at most keep the sum below 100000, so it cannot overflow before the range
        // check.
        if (portText.empty() || portText.size() > 5)
            return refuse(text, "the port must be 1 to 65535");
        unsigned long port = 0;
        for (const char c : portText)
        {
            if (std::isdigit(static_cast<unsigned char>(c)) == 0)
                return refuse(text, "the port must be 1 to 65535");
            port = port * 10 + static_cast<unsigned long>(c - '0');
        }
        if (port == 0 || port > 65535)
            return refuse(text, "the port must be 1 to 65535");
        url.port = static_cast<uint16_t>(port);
    }
    return Result::accepted(url);
}

std::string BrokerUrl::text() const
{
    // parse() lets a colon into the host only from the bracketed form, so a colon here means the
    // brackets must be put back.
    const bool v6 = host.find(':') != std::string::npos;
    return std::string(tls ? "mqtts://" : "mqtt://") + (v6 ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}
