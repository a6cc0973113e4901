#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace checker
{
// A client of the web API on one kept-alive connection, as a script streaming changes would be.
// Blocking; one thread at a time.
class ApiClient
{
public:
    explicit ApiClient(uint16_t apiPort);
    ~ApiClient();

    struct Answer
    {
        unsigned status = 0; // 0: no answer
        std::string body;
    };
    Answer post(const std::string& target, const std::string& body);

private:
    const uint16_t port;
    boost::asio::io_context io;
    std::unique_ptr<boost::beast::tcp_stream> stream;
};
} // namespace checker
