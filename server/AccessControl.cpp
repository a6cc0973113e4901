/*
 * Decides which role a passphrase or token gives, and makes addresses that keep failing wait. The
 * constructor keeps each credential as a salted scrypt hash. check() queues a job for one worker
 * thread, while checkNow() does the work on the caller's thread. Both go through admit(), then
 * matchPassphrase() without the lock because scrypt is slow, then finish(), which records failures
 * and opens sessions. The mutex guards the job queue, the address table, the sessions and the
 * passed bearers; admit(), finish(), address(), failed() and newSession() expect it to be held.
 * While required() is false, every question about a role is answered with operator.
 */
#include "server/AccessControl.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace
{
constexpr std::string_view scryptPrefix = "$scrypt$";
// No hash in an auth file may make a check need more memory than this (a typo in a cost would
// otherwise take the machine's memory at every login).
constexpr uint64_t largestScryptMemory = 256ull * 1024 * 1024;

// Returns the 32 raw digest bytes, not hex. The session table is keyed by this digest, so it never
// holds a token itself.
std::string sha256(std::string_view text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// CRYPTO_memcmp() takes the same time wherever the first difference lies, so timing does not show
// how much of a key matched. The size test must come first, because the comparison reads a.size()
// bytes from both.
bool sameBytes(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

std::string base64(const std::string& bytes)
{
    // Four characters for every three bytes begun, and one more for the NUL that EVP_EncodeBlock()
    // writes: 16 bytes need 24 + 1. The resize below drops the NUL again.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// Strict: padded standard base64 and nothing else.
std::optional<std::string> fromBase64(std::string_view text)
{
    // Ruling out empty text here is also what lets the padding loop look at the last two
    // characters.
    if (text.empty() || text.size() % 4 != 0 || text.size() > 1024)
        return std::nullopt;
    const auto valid = [](char c)
    {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
               c == '/';
    };
    std::size_t padding = 0;
    // Two '=' at most count as padding; a third is left in the part checked below and refused
    // there.
    while (padding < 2 && text[text.size() - 1 - padding] == '=')
        ++padding;
    // EVP_DecodeBlock() skips white space at the ends of its input, so being strict needs this
    // check of its own.
    for (std::size_t i = 0; i < text.size() - padding; ++i)
        if (!valid(text[i]))
            return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    const int length =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 0 || static_cast<std::size_t>(length) < padding)
        return std::nullopt;
    // EVP_DecodeBlock() counts padding as zero bytes: "QUI=" decodes to 3 bytes, and taking off 1
    // for the padding leaves the 2 bytes "AB".
    out.resize(static_cast<std::size_t>(length) - padding);
    return out;
}

std::string scrypt(std::string_view passphrase, const ScryptCost& cost, const std::string& salt,
                   std::size_t keyLength)
{
    std::string key(keyLength, '\0');
    // The memory limit is 1 MiB above what parseHash() allows, because OpenSSL counts its smaller
    // buffers too: ln=18 with r=8 already needs exactly 256 MiB for the main table.
    if (EVP_PBE_scrypt(passphrase.data(), passphrase.size(),
                       reinterpret_cast<const unsigned char*>(salt.data()), salt.size(),
                       uint64_t{1} << cost.logN, static_cast<uint64_t>(cost.r), static_cast<uint64_t>(cost.p),
                       largestScryptMemory + uint64_t{1024} * 1024,
                       reinterpret_cast<unsigned char*>(key.data()), key.size()) != 1)
        throw std::runtime_error("scrypt failed");
    return key;
}

// A hash line taken apart; salt and key are the decoded raw bytes, not base64.
struct ParsedHash
{
    ScryptCost cost;
    std::string salt;
    std::string key;
};

// "$scrypt$ln=15,r=8,p=3$SALT$KEY", or why not.
ValueResult<ParsedHash> parseHash(std::string_view text)
{
    using Result = ValueResult<ParsedHash>;
    const std::string expected = "expected $scrypt$ln=N,r=R,p=P$SALT$KEY (made by oru passwd)";
    if (text.substr(0, scryptPrefix.size()) != scryptPrefix)
        return Result::refused(expected);
    text.remove_prefix(scryptPrefix.size());
    std::vector<std::string_view> fields;
    // Cuts up to four fields although three are right, so that an extra '$' shows up as a fourth
    // field and is refused.
    while (fields.size() < 4)
    {
        const auto dollar = text.find('$');
        fields.push_back(text.substr(0, dollar));
        if (dollar == std::string_view::npos)
            break;
        text.remove_prefix(dollar + 1);
    }
    if (fields.size() != 3)
        return Result::refused(expected);
    ParsedHash hash;
    int* targets[] = {&hash.cost.logN, &hash.cost.r, &hash.cost.p};
    const char* names[] = {"ln=", "r=", "p="};
    std::string_view costs = fields[0];
    for (int i = 0; i < 3; ++i)
    {
        const std::string_view name = names[i];
        if (costs.substr(0, name.size()) != name)
            return Result::refused(expected);
        costs.remove_prefix(name.size());
        int value = 0;
        std::size_t digits = 0;
        // Stopping after three digits keeps the value at 999 or less, so it cannot overflow. In
        // "1000" the last 0 is left over and fails the test for what follows.
        while (digits < costs.size() && digits < 3 && costs[digits] >= '0' && costs[digits] <= '9')
            value = value * 10 + (costs[digits++] - '0');
        if (digits == 0)
            return Result::refused(expected);
        costs.remove_prefix(digits);
        *targets[i] = value;
        if (i < 2)
        {
            if (costs.empty() || costs.front() != ',')
                return Result::refused(expected);
            costs.remove_prefix(1);
        }
    }
    if (!costs.empty())
        return Result::refused(expected);
    // The ranges are tested before the memory product, which keeps the shift and the
    // multiplication within 64 bits. ln=15, r=8 needs 128 * 8 * 32768 bytes, which is 32 MiB;
    // ln=24 is in range but needs 2 GiB even with r=1 and is refused.
    const auto& cost = hash.cost;
    if (cost.logN < 10 || cost.logN > 24 || cost.r < 1 || cost.r > 32 || cost.p < 1 || cost.p > 16 ||
        uint64_t{128} * static_cast<uint64_t>(cost.r) * (uint64_t{1} << cost.logN) > largestScryptMemory)
        return Result::refused(
            "the hash's cost is out of range (ln 10 to 24, r 1 to 32, p 1 to 16, at most 256 MiB)");
    const auto salt = fromBase64(fields[1]);
    const auto key = fromBase64(fields[2]);
    // The key's size matters later too: matchPassphrase() derives as many bytes as the stored key
    // has.
    if (!salt || !key || salt->size() < 8 || key->size() < 16 || key->size() > 64)
        return Result::refused("the hash's salt or key is not valid base64 of the right length");
    hash.salt = *salt;
    hash.key = *key;
    return Result::accepted(std::move(hash));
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

// The prefix alone decides, so a plain passphrase that begins with "$scrypt$" is read as a hash
// and refused if it does not parse as one.
bool AccessControl::Credential::hashed() const
{
    return text.compare(0, scryptPrefix.size(), scryptPrefix) == 0;
}

AccessControl::AccessControl() = default;

// Runs scrypt once for each plain passphrase, so construction takes noticeable time at a high
// cost. Throws std::invalid_argument for a hash that does not parse. bearerKey is drawn anew for
// each object, so its bearer digests mean nothing to another one.
AccessControl::AccessControl(const std::vector<Credential>& credentials, AccessLimits accessLimits)
    : limits(accessLimits), bearerKey(randomToken(32))
{
    for (const auto& credential : credentials)
    {
        if (credential.hashed())
        {
            const auto parsed = parseHash(credential.text);
            if (!parsed)
                throw std::invalid_argument(parsed.error());
            hashes.push_back({credential.role, parsed.value().cost, parsed.value().salt, parsed.value().key});
        }
        else
        {
            const ScryptCost cost = accessLimits.cost;
            // The 32 hex characters themselves serve as the salt bytes; they are not turned back
            // into 16 bytes.
            const std::string salt = randomToken(16);
            hashes.push_back({credential.role, cost, salt, scrypt(credential.text, cost, salt, 32)});
        }
    }
}

// Checks still queued are dropped and their callbacks never run. One already under way is
// finished, callback included, before join() returns; a callback must therefore not destroy this
// object, as the worker would be joining itself.
AccessControl::~AccessControl()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        jobs.clear();
    }
    wake.notify_all();
    // The worker exists only once check() has queued something.
    if (worker.joinable())
        worker.join();
}

// Stops at the first bad line and names it as "name:line". Several lines may give the same role,
// each with its own passphrase. Text with only blank lines and comments is refused, so an empty
// file cannot pass for a list of credentials.
ValueResult<std::vector<AccessControl::Credential>> AccessControl::parseAuthText(std::string_view text,
                                                                                 const std::string& name)
{
    using Result = ValueResult<std::vector<Credential>>;
    std::vector<Credential> credentials;
    int number = 0;
    while (!text.empty())
    {
        const auto newline = text.find('\n');
        const std::string line = trimmed(text.substr(0, newline));
        // Without a final newline the rest of the text is used up here, which ends the loop.
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        ++number;
        if (line.empty() || line.front() == '#')
            continue;
        // Only the first colon divides the line, so a passphrase may contain colons, and a '#'
        // that is not at the start of the line belongs to it.
        const auto colon = line.find(':');
        const std::string role = colon == std::string::npos ? line : trimmed(line.substr(0, colon));
        const std::string secret = colon == std::string::npos ? "" : trimmed(line.substr(colon + 1));
        const std::string where = name + ":" + std::to_string(number);
        if (role != "operator" && role != "viewer")
            return Result::refused(where + ": expected 'operator: PASSPHRASE' or 'viewer: PASSPHRASE'");
        Credential credential{role == "operator" ? Role::Operator : Role::Viewer, secret, number};
        if (credential.hashed())
        {
            // Parsed only to report a bad hash with its line number; the credential keeps the
            // text, and the constructor parses it again.
            if (const auto parsed = parseHash(secret); !parsed)
                return Result::refused(where + ": " + parsed.error());
        }
        else if (secret.size() < minimumPassphraseLength)
            return Result::refused(where + ": a passphrase needs at least " +
                                   std::to_string(minimumPassphraseLength) + " characters");
        credentials.push_back(std::move(credential));
    }
    if (credentials.empty())
        return Result::refused(name + " holds no passphrase");
    return Result::accepted(std::move(credentials));
}

ValueResult<std::vector<AccessControl::Credential>> AccessControl::readFile(const std::filesystem::path& file)
{
    using Result = ValueResult<std::vector<Credential>>;
    // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer, and
    // O_NOCTTY keeps a terminal from becoming the controlling one. Both kinds are then refused as
    // not regular.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return Result::refused("cannot read the auth file " + file.string() + ": " + std::strerror(errno));
    std::string text;
    // Problems are collected here instead of returned at once, so that every path reaches the
    // close() below.
    std::string refusal;
    struct stat info
    {
    };
    // Asks about the open descriptor, not the path, so the checks hold for the very file that is
    // read even if the path is replaced meanwhile. Any permission bit for group or others refuses
    // it: 600 passes, 640 does not.
    if (::fstat(fd, &info) != 0)
        refusal = "cannot read the auth file " + file.string() + ": " + std::strerror(errno);
    else if (!S_ISREG(info.st_mode))
        refusal = "the auth file " + file.string() + " is not a regular file";
    else if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        refusal = "the auth file " + file.string() + " can be read by others; make it private (chmod 600)";
    else if (static_cast<std::size_t>(info.st_size) > longestAuthFile)
        refusal = "the auth file " + file.string() + " is larger than 64 KiB: not an auth file";
    char buffer[4096];
    while (refusal.empty())
    {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            refusal = "cannot read the auth file " + file.string() + ": " + std::strerror(errno);
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
        // Checked again while reading, because the file may have grown since fstat().
        if (text.size() > longestAuthFile)
            refusal = "the auth file " + file.string() + " is larger than 64 KiB: not an auth file";
    }
    ::close(fd);
    if (!refusal.empty())
        return Result::refused(refusal);
    return parseAuthText(text, file.string());
}

// Builds the text that parseHash() takes apart, with a 16-byte salt (24 base64 characters) and a
// 32-byte key (44). The cost is not checked against parseHash()'s ranges, so a caller that wants
// the result accepted must keep to them.
std::string AccessControl::hashPassphrase(std::string_view passphrase, ScryptCost cost)
{
    std::string salt(16, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1)
        throw std::runtime_error("the system's random source failed");
    return std::string(scryptPrefix) + "ln=" + std::to_string(cost.logN) + ",r=" + std::to_string(cost.r) +
           ",p=" + std::to_string(cost.p) + "$" + base64(salt) + "$" +
           base64(scrypt(passphrase, cost, salt, 32));
}

// Gives two lower-case hex digits per byte, so 32 bytes make a token of 64 characters. Throws when
// the random source fails, so a token is never made from bytes that were not filled.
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

std::vector<AccessControl::Credential> AccessControl::generate()
{
    // 80 random bits each, written in groups a person can read out and type.
    auto make = []
    {
        // 10 bytes give 20 digits, cut into four groups of five.
        const std::string hex = randomToken(10);
        return hex.substr(0, 5) + "-" + hex.substr(5, 5) + "-" + hex.substr(10, 5) + "-" + hex.substr(15, 5);
    };
    // The texts are plain, so the caller can show them; line number 0 stands for no line of a
    // file.
    return {{Role::Operator, make(), 0}, {Role::Viewer, make(), 0}};
}

// Runs without the mutex, since hashes is filled by the constructor and only read afterwards. A
// hash is tried only when its role ranks above the one found so far, so a passphrase listed for
// two roles gets the higher one. Role::None must stay the lowest value of Role, or no hash would
// be tried.
Role AccessControl::matchPassphrase(std::string_view passphrase) const
{
    // Wrong passphrases are checked against every hash; a right one ends the search early, which
    // tells nothing that the answer (the role) does not tell anyway.
    Role found = Role::None;
    for (const auto& known : hashes)
        if (known.role > found &&
            sameBytes(scrypt(passphrase, known.cost, known.salt, known.key.size()), known.key))
            found = known.role;
    return found;
}

// Keyed with bearerKey, so the digest of a remembered passphrase cannot be tested against guesses
// without that key. A fast digest is needed here because knownBearer() computes it on each lookup
// that no session answers.
std::string AccessControl::bearerDigest(std::string_view token) const
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), bearerKey.data(), static_cast<int>(bearerKey.size()),
             reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest, &length) == nullptr)
        throw std::runtime_error("HMAC failed");
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// Both queues are in time order, so it is enough to look at the front. An entry exactly
// failureWindow old still counts.
void AccessControl::forgetOld(Address& entry, Clock::time_point now) const
{
    while (!entry.failures.empty() && now - entry.failures.front() > limits.failureWindow)
        entry.failures.pop_front();
    while (!entry.logins.empty() && now - entry.logins.front() > limits.failureWindow)
        entry.logins.pop_front();
}

// Finds or creates the entry, marks it as just heard from and drops its old failures and logins,
// so callers can use the queue sizes as counts within the window. The reference is only good while
// the lock is held, as a later call may erase the entry.
AccessControl::Address& AccessControl::address(const std::string& client, Clock::time_point now)
{
    if (addresses.size() >= limits.trackedAddresses && addresses.count(client) == 0)
    {
        // Forget an address with nothing waiting that was heard from longest ago, so the table stays
        // bounded.
        auto oldest = addresses.end();
        // Entries with a pending check are passed over, because work() still has to lower their
        // count. If every entry has one, nothing is erased and the table grows by one.
        for (auto entry = addresses.begin(); entry != addresses.end(); ++entry)
            if (entry->second.pending == 0 &&
                (oldest == addresses.end() || entry->second.last < oldest->second.last))
                oldest = entry;
        if (oldest != addresses.end())
            addresses.erase(oldest);
    }
    Address& entry = addresses[client];
    entry.last = now;
    forgetOld(entry, now);
    return entry;
}

// Expects an entry fresh from address(), so that only failures within the window are counted.
void AccessControl::failed(Address& entry, Clock::time_point now)
{
    constexpr std::size_t rememberedFailures = 64;
    entry.failures.push_back(now);
    if (entry.failures.size() > rememberedFailures)
        entry.failures.pop_front();
    const int count = static_cast<int>(entry.failures.size());
    if (count >= limits.freeFailures)
    {
        // The wait doubles with each failure from number freeFailures on. With freeFailures at 5,
        // the 5th failure gives 1 second, the 6th 2 and the 8th 8; from the 11th on it is 64
        // seconds, and longestWait caps them all.
        const int doublings = std::min(count - limits.freeFailures, 6);
        entry.waitUntil =
            now + std::min<std::chrono::seconds>(std::chrono::seconds(1 << doublings), limits.longestWait);
    }
}

// Returns the token itself, which is not kept; only its digest goes into the table, so the token
// cannot be read back later.
std::string AccessControl::newSession(Role role, Clock::time_point now)
{
    std::string token = randomToken(32);
    const std::size_t limit = role == Role::Operator ? limits.operatorSessions : limits.viewerSessions;
    std::size_t ofRole = 0;
    auto oldest = sessions.end();
    for (auto entry = sessions.begin(); entry != sessions.end();)
    {
        // Ended sessions of both roles are dropped before counting, so they never push out a live
        // one.
        if (entry->second.expires <= now)
        {
            entry = sessions.erase(entry);
            continue;
        }
        if (entry->second.role == role)
        {
            ++ofRole;
            if (oldest == sessions.end() || entry->second.created < oldest->second.created)
                oldest = entry;
        }
        ++entry;
    }
    // At the limit the role's oldest session makes room, so a new login succeeds and the other
    // role's sessions are untouched.
    if (ofRole >= limit && oldest != sessions.end())
        sessions.erase(oldest);
    sessions[sha256(token)] = {role, now + sessionLifetime, now};
    return token;
}

// Decides before any scrypt work whether a check may run. It returns a retryAfter while the
// address has to wait, busy when too many checks are pending, and an empty Check otherwise. A
// refusal here is not counted as a failure.
AccessControl::Check AccessControl::admit(const std::string& client, Clock::time_point now)
{
    Check check;
    Address& entry = address(client, now);
    if (entry.waitUntil > now)
    {
        // The cast cuts off fractions, so a second is added: 2.4 seconds left becomes 3. The
        // result is thus at least 1, which lets callers take a count of 0 as "no wait".
        check.retryAfter =
            std::chrono::duration_cast<std::chrono::seconds>(entry.waitUntil - now) + std::chrono::seconds(1);
        return check;
    }
    if (pending >= limits.pendingChecks || entry.pending >= limits.pendingChecksPerAddress)
        check.busy = true;
    return check;
}

// Turns the outcome of matchPassphrase() into the answer. The address is looked up again because
// the lock was released during scrypt and the table may have changed.
AccessControl::Check AccessControl::finish(const std::string& client, std::string_view secret,
                                           Purpose purpose, Role matched, Clock::time_point now)
{
    Check check;
    Address& entry = address(client, now);
    check.role = matched;
    if (check.role == Role::None && purpose == Purpose::Bearer)
    {
        // A bearer that is no passphrase may still be a session token; for other purposes a
        // session token counts as a wrong passphrase.
        const auto known = sessions.find(sha256(secret));
        if (known != sessions.end() && known->second.expires > now)
            check.role = known->second.role;
    }
    if (check.role == Role::None)
    {
        failed(entry, now);
        return check;
    }
    if (purpose == Purpose::Bearer)
    {
        constexpr std::size_t rememberedBearers = 64;
        // Only a bearer that matched a passphrase is remembered, not one that is a session token,
        // which would otherwise outlive its session's expiry or logout. Once 64 are held, further
        // ones still pass but are not remembered.
        if (matched != Role::None && passedBearers.size() < rememberedBearers)
            passedBearers[bearerDigest(secret)] = matched;
        return check;
    }
    // Reached only with a right passphrase. The login is refused without a token and is not
    // recorded as a failure; the wait runs until the oldest login leaves the window.
    if (entry.logins.size() >= limits.loginsPerAddress)
    {
        check.role = Role::None;
        check.tooManyLogins = true;
        check.retryAfter = std::chrono::duration_cast<std::chrono::seconds>(entry.logins.front() +
                                                                            limits.failureWindow - now) +
                           std::chrono::seconds(1);
        return check;
    }
    entry.logins.push_back(now);
    check.token = newSession(check.role, now);
    return check;
}

// The callback runs on the worker thread for a queued check, but on the caller's thread before
// check() returns when the check is refused or none is required. Callers must cope with both.
void AccessControl::check(const std::string& client, std::string secret, Purpose purpose,
                          std::function<void(Check)> done)
{
    if (!required())
    {
        Check open;
        open.role = Role::Operator;
        return done(open);
    }
    Check refused;
    {
        std::lock_guard<std::mutex> lock(mutex);
        refused = admit(client, Clock::now());
        if (refused.retryAfter.count() == 0 && !refused.busy)
        {
            ++pending;
            // admit() has just created or found this entry, and the raised count keeps it from
            // being erased until work() lowers it again.
            ++addresses[client].pending;
            jobs.push_back({client, std::move(secret), purpose, std::move(done)});
            // Started on the first queued check. The mutex is held, so two callers cannot both
            // start it.
            if (!worker.joinable())
                worker = std::thread([this] { work(); });
            wake.notify_one();
            return;
        }
    }
    // Called after the lock's block has ended, so the callback may use this object again without
    // deadlock.
    done(refused);
}

// The worker's loop: it takes one job at a time, so at most one queued check uses scrypt's memory
// at any moment.
void AccessControl::work()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;)
    {
        wake.wait(lock, [this] { return stopping || !jobs.empty(); });
        if (stopping)
            return;
        Job job = std::move(jobs.front());
        jobs.pop_front();
        // scrypt runs unlocked, so other threads can look up sessions, queue checks and be refused
        // meanwhile.
        lock.unlock();
        const Role matched = matchPassphrase(job.secret);
        lock.lock();
        // Both counts were raised in check() and must fall together before the lock is released,
        // or admit() would go on reporting busy.
        --pending;
        --addresses[job.client].pending;
        const Check result = finish(job.client, job.secret, job.purpose, matched, Clock::now());
        // Released again for the callback, which may call back into this object; the mutex is not
        // recursive.
        lock.unlock();
        job.done(result);
        lock.lock();
    }
}

// The blocking form, with the time given by the caller. It uses neither the queue nor the pending
// counts.
AccessControl::Check AccessControl::checkNow(const std::string& client, std::string_view secret,
                                             Purpose purpose, Clock::time_point now)
{
    if (!required())
    {
        Check open;
        open.role = Role::Operator;
        return open;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Only a wait refuses here; busy is ignored because it describes the worker's queue.
        if (Check refused = admit(client, now); refused.retryAfter.count() > 0)
            return refused;
    }
    const Role matched = matchPassphrase(secret);
    std::lock_guard<std::mutex> lock(mutex);
    return finish(client, secret, purpose, matched, now);
}

// A quick look without scrypt and without counting failures. Role::None means only that the token
// is not known yet: a passphrase not used before as a bearer still needs check().
Role AccessControl::knownBearer(std::string_view token, Clock::time_point now)
{
    if (!required())
        return Role::Operator;
    if (token.empty())
        return Role::None;
    std::lock_guard<std::mutex> lock(mutex);
    // An ended session is treated as unknown but left in place; session() and newSession() remove
    // such entries.
    if (const auto entry = sessions.find(sha256(token));
        entry != sessions.end() && entry->second.expires > now)
        return entry->second.role;
    if (const auto passed = passedBearers.find(bearerDigest(token)); passed != passedBearers.end())
        return passed->second;
    return Role::None;
}

// Looks at session tokens only, so a passphrase gives Role::None even if it has passed as a
// bearer.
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
    // A session is over at the very moment it expires, matching the "expires > now" tests in
    // finish() and knownBearer().
    if (entry->second.expires <= now)
    {
        sessions.erase(entry);
        return Role::None;
    }
    return entry->second.role;
}

// Ends the one session this token belongs to; an unknown or already removed token erases nothing.
void AccessControl::logout(std::string_view token)
{
    std::lock_guard<std::mutex> lock(mutex);
    sessions.erase(sha256(token));
}
