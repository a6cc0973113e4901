/*
 * Posts JSON to the web API on the loopback address over one kept HTTP connection. post connects
 * when stream is empty, writes the request, reads the answer and returns its status and body. A
 * failed exchange drops the stream, so the second attempt or the next call connects anew; a failed
 * connect ends the call at once with status 0.
 */
#include "tests/unit/checker/ApiClient.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace checker
{
namespace http = boost::beast::http;

ApiClient::ApiClient(uint16_t apiPort) : port(apiPort) {}

ApiClient::~ApiClient() = default;

ApiClient::Answer ApiClient::post(const std::string& target, const std::string& body)
{
    // A connection the server closed is opened again once.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        boost::beast::error_code error;
        if (!stream)
        {
            stream = std::make_unique<boost::beast::tcp_stream>(io);
            stream->connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, error);
            if (error)
            {
                stream.reset();
                return {};
            }
        }
        http::request<http::string_body> request{http::verb::post, target, 11};
        request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        request.set(http::field::content_type, "application/json");
        request.keep_alive(true);
        request.body() = body;
        // Sets Content-Length from the body, so it has to come after the body is assigned.
        request.prepare_payload();
        stream->expires_after(std::chrono::seconds(10));
        http::write(*stream, request, error);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> response;
        if (!error)
            http::read(*stream, buffer, response, error);
        if (!error)
        {
            // The server announced that it closes after this answer, so the next call must not
            // write on this connection.
            if (!response.keep_alive())
                stream.reset();
            return {response.result_int(), response.body()};
        }
        stream.reset();
    }
    return {};
}
} // namespace checker
