#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <optional>
#include <string>

// An IPv4 block such as 192.168.1.0/24, or one address (/32), that a server lets through.
struct AddressBlock
{
    uint32_t network = 0;
    int prefixLength = 32;

    // "A.B.C.D" or "A.B.C.D/N" (0..32); nothing for anything else.
    static std::optional<AddressBlock> parse(const std::string& text)
    {
        const auto slash = text.find('/');
        boost::system::error_code error;
        const auto address = boost::asio::ip::make_address_v4(text.substr(0, slash), error);
        if (error)
            return std::nullopt;
        int length = 32;
        if (slash != std::string::npos)
        {
            const std::string digits = text.substr(slash + 1);
            if (digits.empty() || digits.size() > 2 ||
                digits.find_first_not_of("0123456789") != std::string::npos)
                return std::nullopt;
            length = std::stoi(digits);
            if (length > 32)
                return std::nullopt;
        }
        AddressBlock block;
        block.prefixLength = length;
        block.network = address.to_uint() & mask(length);
        return block;
    }

    bool contains(const boost::asio::ip::address_v4& address) const
    {
        return (address.to_uint() & mask(prefixLength)) == network;
    }

private:
    static uint32_t mask(int length) { return length == 0 ? 0u : ~0u << (32 - length); }
};
