/*
 * Sends blocking HTTP/1.1 requests over one TCP stream that is kept between calls. Both get and
 * post go through request, which connects when the stream is null, writes the message, reads one
 * whole response and drops the stream after an error or when the response ends the connection. A
 * null stream is thus the one sign for "not connected".
 */
#include "bench/serve/ApiConnection.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>

namespace http = boost::beast::http;

ApiConnection::ApiConnection(uint16_t apiPort) : port(apiPort) {}

ApiConnection::~ApiConnection() = default;

bool ApiConnection::connect()
{
    stream = std::make_unique<boost::beast::tcp_stream>(io);
    boost::beast::error_code error;
    stream->connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, error);
    if (error)
        stream.reset();
    return stream != nullptr;
}

ApiConnection::Response ApiConnection::request(const std::string& method, const std::string& target,
                                               const std::string& json)
{
    http::request<http::string_body> message{http::string_to_verb(method), target, 11};
    message.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (!json.empty())
    {
        message.set(http::field::content_type, "application/json");
        message.body() = json;
    }
    message.keep_alive(true);
    message.prepare_payload();

    // A kept-alive connection may have been closed by the server since the last request: one retry.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        if (!stream && !connect())
            return {};
        stream->expires_after(std::chrono::seconds(10));
        boost::beast::error_code error;
        http::write(*stream, message, error);
        boost::beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        // Above the parser's default; a longer body ends in an error, like a broken connection.
        parser.body_limit(16 * 1024 * 1024);
        if (!error)
            http::read(*stream, buffer, parser, error);
        if (error)
        {
            // The null stream makes the second pass connect anew; after a second failure the loop
            // ends with status 0.
            stream.reset();
            continue;
        }
        const auto& response = parser.get();
        Response result{response.result_int(), response.body()};
        if (!response.keep_alive())
            stream.reset();
        return result;
    }
    return {};
}
