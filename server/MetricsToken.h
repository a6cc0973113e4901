#pragma once

#include "protocol/ValueResult.h"

#include <array>
#include <filesystem>
#include <memory>
#include <string_view>

// A bearer token of its own for a metrics scraper: it reads GET /metrics and nothing else, so the
// scraper's configuration never holds a passphrase that opens the web remote. Kept as a SHA-256
// digest and compared in constant time.
class MetricsToken
{
public:
    static constexpr std::size_t minimumLength = 16;

    // The first line of a private file (mode 600), at least minimumLength characters.
    static ValueResult<std::shared_ptr<const MetricsToken>> readFile(const std::filesystem::path& file);

    explicit MetricsToken(std::string_view token);
    bool matches(std::string_view presented) const;

private:
    std::array<unsigned char, 32> digest{};
};
