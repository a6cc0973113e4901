#include "server/AccessControl.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace
{
std::string sha256(std::string_view text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return std::string(reinterpret_cast<const char*>(digest), length);
}

bool sameDigest(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}
} // namespace

const char* roleName(Role role)
{
    switch (role)
    {
    case Role::Operator:
        return "operator";
    case Role::Viewer:
        return "viewer";
    case Role::None:
        break;
    }
    return "none";
}

AccessControl::AccessControl() = default;

AccessControl::AccessControl(const std::vector<Passphrase>& passphrases)
{
    for (const auto& passphrase : passphrases)
        digests.push_back({passphrase.role, sha256(passphrase.text)});
}

ValueResult<std::vector<AccessControl::Passphrase>> AccessControl::readFile(const std::filesystem::path& file)
{
    using Result = ValueResult<std::vector<Passphrase>>;
    struct stat info
    {
    };
    if (::stat(file.c_str(), &info) != 0)
        return Result::refused("cannot read the auth file " + file.string() + ": " + std::strerror(errno));
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return Result::refused("the auth file " + file.string() +
                               " can be read by others; make it private (chmod 600)");
    std::ifstream in(file);
    if (!in)
        return Result::refused("cannot read the auth file " + file.string());
    std::vector<Passphrase> passphrases;
    std::string line;
    int number = 0;
    while (std::getline(in, line))
    {
        ++number;
        const std::string text = trimmed(line);
        if (text.empty() || text.front() == '#')
            continue;
        const auto colon = text.find(':');
        const std::string role = colon == std::string::npos ? text : trimmed(text.substr(0, colon));
        const std::string passphrase = colon == std::string::npos ? "" : trimmed(text.substr(colon + 1));
        const std::string where = file.string() + ":" + std::to_string(number);
        if (role != "operator" && role != "viewer")
            return Result::refused(where + ": expected 'operator: PASSPHRASE' or 'viewer: PASSPHRASE'");
        if (passphrase.size() < minimumPassphraseLength)
            return Result::refused(where + ": a passphrase needs at least " +
                                   std::to_string(minimumPassphraseLength) + " characters");
        passphrases.push_back({role == "operator" ? Role::Operator : Role::Viewer, passphrase});
    }
    if (passphrases.empty())
        return Result::refused("the auth file " + file.string() + " holds no passphrase");
    return Result::accepted(passphrases);
}

std::string AccessControl::randomToken(std::size_t bytes)
{
    std::vector<unsigned char> random(bytes);
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
        throw std::runtime_error("the system's random source failed");
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char byte : random)
    {
        token.push_back(digits[byte >> 4]);
        token.push_back(digits[byte & 15]);
    }
    return token;
}

std::vector<AccessControl::Passphrase> AccessControl::generate()
{
    // 80 random bits each, written in groups a person can read out and type.
    auto make = []
    {
        const std::string hex = randomToken(10);
        return hex.substr(0, 5) + "-" + hex.substr(5, 5) + "-" + hex.substr(10, 5) + "-" + hex.substr(15, 5);
    };
    return {{Role::Operator, make()}, {Role::Viewer, make()}};
}

Role AccessControl::matchPassphrase(std::string_view passphrase) const
{
    const std::string digest = sha256(passphrase);
    Role found = Role::None;
    // Every digest is compared, so the time taken says nothing about which one matched.
    for (const auto& known : digests)
        if (sameDigest(known.sha256, digest) && known.role > found)
            found = known.role;
    return found;
}

std::chrono::seconds AccessControl::mustWait(const std::string& client, Clock::time_point now) const
{
    const auto entry = failures.find(client);
    if (entry == failures.end() || entry->second.waitUntil <= now)
        return std::chrono::seconds(0);
    return std::chrono::duration_cast<std::chrono::seconds>(entry->second.waitUntil - now) +
           std::chrono::seconds(1);
}

void AccessControl::failed(const std::string& client, Clock::time_point now)
{
    if (failures.size() >= trackedAddressLimit && failures.count(client) == 0)
    {
        // Forget the address heard from longest ago, so the table stays bounded.
        const auto oldest =
            std::min_element(failures.begin(), failures.end(),
                             [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
        failures.erase(oldest);
    }
    Failures& entry = failures[client];
    ++entry.count;
    entry.last = now;
    if (entry.count >= freeFailures)
    {
        const int doublings = std::min(entry.count - freeFailures, 6);
        entry.waitUntil =
            now + std::min<std::chrono::seconds>(std::chrono::seconds(1 << doublings), longestWait);
    }
}

std::string AccessControl::newSession(Role role, Clock::time_point now)
{
    const std::string token = randomToken(32);
    if (sessions.size() >= sessionLimit)
    {
        const auto oldest = std::min_element(sessions.begin(), sessions.end(),
                                             [](const auto& a, const auto& b)
                                             { return a.second.created < b.second.created; });
        sessions.erase(oldest);
    }
    sessions[sha256(token)] = {role, now + sessionLifetime, now};
    return token;
}

AccessControl::Check AccessControl::login(const std::string& client, std::string_view passphrase,
                                          Clock::time_point now)
{
    return attempt(client, passphrase, false, now);
}

AccessControl::Check AccessControl::bearer(const std::string& client, std::string_view token,
                                           Clock::time_point now)
{
    return attempt(client, token, true, now);
}

AccessControl::Check AccessControl::attempt(const std::string& client, std::string_view secret,
                                            bool bearerToken, Clock::time_point now)
{
    Check check;
    if (!required())
    {
        check.role = Role::Operator;
        return check;
    }
    std::lock_guard<std::mutex> lock(mutex);
    check.retryAfter = mustWait(client, now);
    if (check.retryAfter.count() > 0)
        return check;
    check.role = matchPassphrase(secret);
    if (check.role == Role::None && bearerToken)
    {
        const auto entry = sessions.find(sha256(secret));
        if (entry != sessions.end() && entry->second.expires > now)
            check.role = entry->second.role;
    }
    if (check.role == Role::None)
    {
        failed(client, now);
        return check;
    }
    if (!bearerToken)
    {
        // A login starts a new session; the address's failures are forgiven.
        failures.erase(client);
        check.token = newSession(check.role, now);
    }
    return check;
}

Role AccessControl::session(std::string_view token, Clock::time_point now)
{
    if (!required())
        return Role::Operator;
    if (token.empty())
        return Role::None;
    std::lock_guard<std::mutex> lock(mutex);
    const auto entry = sessions.find(sha256(token));
    if (entry == sessions.end())
        return Role::None;
    if (entry->second.expires <= now)
    {
        sessions.erase(entry);
        return Role::None;
    }
    return entry->second.role;
}

void AccessControl::logout(std::string_view token)
{
    std::lock_guard<std::mutex> lock(mutex);
    sessions.erase(sha256(token));
}
