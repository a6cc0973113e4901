#pragma once

#include "discovery/DiscoveryExchange.h"
#include "protocol/FoundUnit.h"
#include "protocol/UnitRecord.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

struct ScanProgress
{
    std::size_t pass = 0;     // 0-based
    std::size_t finished = 0; // probes finished in this pass
    std::size_t total = 0;    // probes of this pass
    std::size_t found = 0;    // distinct units so far
};

struct ScanSummary
{
    std::size_t candidates = 0;
    std::size_t probes = 0; // over all passes
    std::size_t answered = 0;
    std::size_t units = 0;
    std::size_t peakInFlight = 0;
    bool stoppedEarly = false;
    std::chrono::steady_clock::duration elapsed{};
    // Probes that this machine refused to send (see isLocalSystemRefusal), over all passes, and the
    // addresses whose last probe was one of them: for those the scan cannot tell whether they answer.
    std::size_t systemRefusals = 0;
    std::size_t addressesNotProbed = 0;
    boost::system::error_code firstSystemRefusal;
};

// True for a failed probe that says nothing about the remote address: this machine ran out of
// descriptors, buffers, memory or local ports, or refused the connection by policy. Refused, timed
// out, unreachable and reset connections are answers of the network: the address stays silent.
bool isLocalSystemRefusal(const boost::system::error_code& error);

// Probes a list of addresses on one io_context with a bounded number of connections at a time, in
// one or more passes; a later pass probes only the addresses that have not answered, after a pause.
// Each unit (by MAC) is reported once, as soon as its first record arrives. Handlers run on the
// scanner's strand; the callbacks are called there and must not block.
class AsyncScanner : public std::enable_shared_from_this<AsyncScanner>
{
public:
    struct Options
    {
        std::chrono::milliseconds timeout{1000}; // whole exchange with one address
        std::size_t passes = 1;
        std::chrono::milliseconds passPause{1000};
        std::size_t maxInFlight = 256; // connections open at once; keep below the descriptor limit
        uint16_t port = 0;             // 0: the discovery port
    };

    using UnitCallback = std::function<void(const FoundUnit&)>;
    using ProgressCallback = std::function<void(const ScanProgress&)>;
    using DoneCallback = std::function<void(const ScanSummary&)>;

    static std::shared_ptr<AsyncScanner> create(boost::asio::io_context& io,
                                                std::vector<boost::asio::ip::address_v4> candidates,
                                                const Options& options);

    // Call once. onDone runs exactly once, after the last probe has ended.
    void start(UnitCallback onUnit, DoneCallback onDone, ProgressCallback onProgress = nullptr);
    // Starts no further probe and ends the running ones; onDone follows. Any thread.
    void stop();

    AsyncScanner(boost::asio::io_context& ioContext, std::vector<boost::asio::ip::address_v4> addresses,
                 const Options& scanOptions);

private:
    void beginPass();
    void launchMore();
    void onProbeDone(std::size_t candidate, const boost::system::error_code& error,
                     const std::optional<UnitRecord>& record);
    void endPass();
    void finish();

    boost::asio::io_context& io;
    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    boost::asio::steady_timer pauseTimer;
    const std::vector<boost::asio::ip::address_v4> candidates;
    const Options options;

    UnitCallback onUnit;
    ProgressCallback onProgress;
    DoneCallback onDone;

    std::vector<bool> answered;
    std::vector<bool> refusedLast;   // the last probe of this candidate was a system refusal
    std::deque<std::size_t> waiting; // candidates of this pass not yet started
    std::unordered_map<std::size_t, std::shared_ptr<DiscoveryExchange>> inFlight;
    std::set<MacBytes> knownUnits;
    ScanProgress progress;
    ScanSummary summary;
    std::chrono::steady_clock::time_point startedAt;
    std::atomic<bool> stopRequested{false}; // set at once by stop(), from any thread
    bool stopping = false;
    bool done = false;
};
