/*
 * Reads a bearer token from a private file, keeps only its SHA-256 digest and checks presented
 * tokens against that. readFile trims and measures the token before the constructor hashes it, and
 * matches hashes its input the same way, so both sides are 32 bytes whatever length was presented.
 */
#include "server/MetricsToken.h"

#include "server/PrivateFile.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace
{
std::array<unsigned char, 32> digestOf(std::string_view text)
{
    std::array<unsigned char, 32> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    return digest;
}
} // namespace

ValueResult<std::shared_ptr<const MetricsToken>> MetricsToken::readFile(const std::filesystem::path& file)
{
    using Result = ValueResult<std::shared_ptr<const MetricsToken>>;
    const auto text = PrivateFile::read(file, "the metrics token file");
    if (!text)
        return Result::refused(text.error());
    // Without a newline, find gives npos and substr takes the whole text.
    std::string token = text.value().substr(0, text.value().find('\n'));
    // A CRLF file leaves '\r' here. Leading blanks stay and count towards the length.
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ' || token.back() == '\t'))
        token.pop_back();
    if (token.size() < minimumLength)
        return Result::refused("the metrics token in " + file.string() + " needs at least " +
                               std::to_string(minimumLength) + " characters on its first line");
    return Result::accepted(std::make_shared<const MetricsToken>(token));
}

MetricsToken::MetricsToken(std::string_view token) : digest(digestOf(token)) {}

bool MetricsToken::matches(std::string_view presented) const
{
    const auto given = digestOf(presented);
    return CRYPTO_memcmp(given.data(), digest.data(), digest.size()) == 0;
}
