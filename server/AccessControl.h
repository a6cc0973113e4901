#pragma once

#include "protocol/ValueResult.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Who may do what on the web remote. Two roles: an operator may change units and the show, a viewer
// sees everything and changes nothing. Open access (everyone an operator) is only for a server that
// listens on loopback without passphrases.
//
// Passphrases are kept only as scrypt hashes (salted and memory-hard, so a stolen auth file or memory
// image costs an attacker as much per guess as it costs the server per login). Checking one takes a
// noticeable fraction of a second, so it runs on a thread of its own, never on an io thread, and only a
// few checks may wait at a time. A login hands out a random session token (for the cookie); API
// clients may send a passphrase or a token as a bearer token instead. A passphrase that passed once is
// remembered under a keyed digest, so an API client that sends it with every request is not slowed.
//
// Throttling that a good login cannot reset: failures are counted per client address over a window
// and after a few the address must wait, longer after each further failure; logins per address are
// bounded; operators and viewers have session tables of their own, so viewers never end an operator's
// session.
//
// Thread-safe: every call takes a short lock and never blocks on anything else.
enum class Role
{
    None,
    Viewer,
    Operator
};
const char* roleName(Role role);

// scrypt's cost: N = 2^logN, block size r, parallelism p. The default needs 32 MiB and about a quarter
// of a second of one core per check on a small machine.
struct ScryptCost
{
    int logN = 15;
    int r = 8;
    int p = 3;
};

// The bounds of throttling; tests make them small.
struct AccessLimits
{
    int freeFailures = 3;                        // failures in the window before an address must wait
    std::chrono::seconds longestWait{60};        // the wait doubles with each further failure, up to this
    std::chrono::seconds failureWindow{15 * 60}; // failures and logins older than this are forgotten
    std::size_t loginsPerAddress = 30;           // good logins per address within the window
    std::size_t operatorSessions = 1024;         // the oldest operator session ends beyond this
    std::size_t viewerSessions = 4096;           // the oldest viewer session ends beyond this
    std::size_t trackedAddresses = 4096;
    std::size_t pendingChecks = 8;           // slow checks waiting, in all
    std::size_t pendingChecksPerAddress = 2; // slow checks waiting, per address
    ScryptCost cost;                         // for passphrases given in clear text
};

class AccessControl
{
public:
    using Clock = std::chrono::steady_clock;

    // One line of an auth file: a role and either a passphrase in clear text or a hash of one.
    struct Credential
    {
        Role role = Role::None;
        std::string text;
        int line = 0; // in the file it was read from, for messages
        bool hashed() const;
    };

    static constexpr std::size_t minimumPassphraseLength = 8;
    static constexpr std::size_t longestAuthFile = std::size_t{64} * 1024;
    static constexpr std::chrono::hours sessionLifetime{12};

    // Everyone is an operator.
    AccessControl();
    // Clear-text passphrases are hashed here, with a new salt each.
    explicit AccessControl(const std::vector<Credential>& credentials,
                           AccessLimits accessLimits = AccessLimits{});
    ~AccessControl();
    AccessControl(const AccessControl&) = delete;
    AccessControl& operator=(const AccessControl&) = delete;

    // The text of an auth file: lines "operator: SECRET" or "viewer: SECRET" ('#' starts a comment),
    // where SECRET is a passphrase of at least 8 characters or a hash made by hashPassphrase.
    static ValueResult<std::vector<Credential>> parseAuthText(std::string_view text,
                                                              const std::string& name = "the auth file");
    // Refused when the file can be read or written by its group or others, is too large, or holds no
    // passphrase.
    static ValueResult<std::vector<Credential>> readFile(const std::filesystem::path& file);
    // "$scrypt$ln=15,r=8,p=3$SALT$KEY" (salt and key in base64), with a new random salt.
    static std::string hashPassphrase(std::string_view passphrase, ScryptCost cost = ScryptCost{});
    // One new operator and one new viewer passphrase, from the system's random source.
    static std::vector<Credential> generate();

    bool required() const { return !hashes.empty(); }

    struct Check
    {
        Role role = Role::None;
        std::chrono::seconds retryAfter{0}; // non-zero: refused unheard, the address must wait
        bool busy = false;                  // refused unheard: too many checks are waiting
        std::string token;                  // a login's new session token
        bool tooManyLogins = false; // the passphrase was right but the address has logged in too often
    };

    // A login or a bearer token that is not a known session: checked on the checking thread, and `done`
    // called there with the result (at once, on the caller's thread, when refused unheard).
    enum class Purpose
    {
        Login,
        Bearer
    };
    void check(const std::string& client, std::string secret, Purpose purpose,
               std::function<void(Check)> done);

    // A bearer token answered without the slow check: a session token, or a passphrase that passed
    // before. None when it needs the slow check (or is wrong).
    Role knownBearer(std::string_view token, Clock::time_point now = Clock::now());
    // The role of a session cookie's token; None when unknown or expired.
    Role session(std::string_view token, Clock::time_point now = Clock::now());
    void logout(std::string_view token);

    // The same as check(), waiting for the answer: for tests and tools, never for an io thread.
    Check checkNow(const std::string& client, std::string_view secret, Purpose purpose,
                   Clock::time_point now = Clock::now());

    static std::string randomToken(std::size_t bytes);

private:
    struct Hash
    {
        Role role;
        ScryptCost cost;
        std::string salt;
        std::string key;
    };
    struct Address
    {
        std::deque<Clock::time_point> failures; // within the window, oldest first
        std::deque<Clock::time_point> logins;   // good logins within the window
        Clock::time_point waitUntil;
        Clock::time_point last;
        std::size_t pending = 0;
    };
    struct Session
    {
        Role role;
        Clock::time_point expires;
        Clock::time_point created;
    };
    struct Job
    {
        std::string client;
        std::string secret;
        Purpose purpose;
        std::function<void(Check)> done;
    };

    // Under the lock: whether `client` may be heard now.
    Check admit(const std::string& client, Clock::time_point now);
    Check finish(const std::string& client, std::string_view secret, Purpose purpose, Role matched,
                 Clock::time_point now);
    Role matchPassphrase(std::string_view passphrase) const;
    Address& address(const std::string& client, Clock::time_point now);
    void forgetOld(Address& entry, Clock::time_point now) const;
    void failed(Address& entry, Clock::time_point now);
    std::string newSession(Role role, Clock::time_point now);
    std::string bearerDigest(std::string_view token) const;
    void work();

    const AccessLimits limits{};
    std::vector<Hash> hashes;
    std::string bearerKey; // keys the digests of passphrases that passed as bearer tokens

    mutable std::mutex mutex;
    std::map<std::string, Address> addresses;  // by client address
    std::map<std::string, Session> sessions;   // by SHA-256 of the token
    std::map<std::string, Role> passedBearers; // by keyed digest of the passphrase
    std::size_t pending = 0;

    std::condition_variable wake;
    std::deque<Job> jobs;
    bool stopping = false;
    std::thread worker; // started with the first slow check
};
