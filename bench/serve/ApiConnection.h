#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <cstdint>
#include <memory>
#include <string>

// One kept-alive HTTP/1.1 connection to the server on 127.0.0.1, as a page's fetches use it.
// Requests go one at a time; a connection the server closed is opened again for the next request.
class ApiConnection
{
public:
    struct Response
    {
        unsigned status = 0; // 0: no answer
        std::string body;
    };

    explicit ApiConnection(uint16_t apiPort);
    ~ApiConnection();

    Response get(const std::string& target) { return request("GET", target, {}); }
    Response post(const std::string& target, const std::string& json)
    {
        return request("POST", target, json);
    }

private:
    Response request(const std::string& method, const std::string& target, const std::string& json);
    bool connect();

    const uint16_t port;
    boost::asio::io_context io;
    std::unique_ptr<boost::beast::tcp_stream> stream;
};
