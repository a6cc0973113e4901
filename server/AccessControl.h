#pragma once

#include "protocol/ValueResult.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Who may do what on the web remote. Two roles: an operator may change units and the show, a viewer
// sees everything and changes nothing. Open access (everyone an operator) is only for a server that
// listens on loopback without passphrases.
//
// Passphrases are kept as SHA-256 digests and compared in constant time. A login hands out a
// random session token (for the cookie); API clients may send a passphrase or a token as a bearer
// token instead. Failed attempts are counted per client address: after a few, that address must
// wait, longer after each further failure, before it is heard again.
//
// Thread-safe: every call takes a short lock and never blocks on anything else.
enum class Role
{
    None,
    Viewer,
    Operator
};
const char* roleName(Role role);

class AccessControl
{
public:
    using Clock = std::chrono::steady_clock;

    struct Passphrase
    {
        Role role = Role::None;
        std::string text;
    };

    static constexpr std::size_t minimumPassphraseLength = 8;
    static constexpr int freeFailures = 3;                 // failures before an address must wait
    static constexpr std::chrono::seconds longestWait{60}; // the wait doubles up to this
    static constexpr std::chrono::hours sessionLifetime{12};
    static constexpr std::size_t sessionLimit = 4096; // the oldest session ends beyond this
    static constexpr std::size_t trackedAddressLimit = 4096;

    // Everyone is an operator.
    AccessControl();
    explicit AccessControl(const std::vector<Passphrase>& passphrases);

    // Lines "operator: PASSPHRASE" or "viewer: PASSPHRASE" ('#' starts a comment). Refused when the
    // file can be read or written by its group or others, or holds no passphrase.
    static ValueResult<std::vector<Passphrase>> readFile(const std::filesystem::path& file);
    // One new operator and one new viewer passphrase, from the system's random source.
    static std::vector<Passphrase> generate();

    bool required() const { return !digests.empty(); }

    struct Check
    {
        Role role = Role::None;
        std::chrono::seconds retryAfter{0}; // non-zero: refused unheard, the address must wait
        std::string token;                  // a login's new session token
    };
    // A login with a passphrase from `client`: the role and a new session token, or None.
    Check login(const std::string& client, std::string_view passphrase, Clock::time_point now = Clock::now());
    // A bearer token: a passphrase or a session token (failures count as for a login).
    Check bearer(const std::string& client, std::string_view token, Clock::time_point now = Clock::now());
    // The role of a session cookie's token; None when unknown or expired.
    Role session(std::string_view token, Clock::time_point now = Clock::now());
    void logout(std::string_view token);

    static std::string randomToken(std::size_t bytes);

private:
    struct Digest
    {
        Role role;
        std::string sha256; // 32 bytes
    };
    struct Failures
    {
        int count = 0;
        Clock::time_point waitUntil;
        Clock::time_point last;
    };
    struct Session
    {
        Role role;
        Clock::time_point expires;
        Clock::time_point created;
    };

    // A passphrase (or, as a bearer token, a session token) from `client`, under the failure count.
    Check attempt(const std::string& client, std::string_view secret, bool bearerToken,
                  Clock::time_point now);
    Role matchPassphrase(std::string_view passphrase) const;
    std::chrono::seconds mustWait(const std::string& client, Clock::time_point now) const;
    void failed(const std::string& client, Clock::time_point now);
    std::string newSession(Role role, Clock::time_point now);

    std::vector<Digest> digests;
    mutable std::mutex mutex;
    std::map<std::string, Failures> failures; // by client address
    std::map<std::string, Session> sessions;  // by SHA-256 of the token, so a timing leak tells nothing
};
