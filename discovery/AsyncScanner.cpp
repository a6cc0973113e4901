#include "discovery/AsyncScanner.h"

#include "protocol/DiscoveryRequests.h"
#include "protocol/MessageCatalogue.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>

bool isLocalSystemRefusal(const boost::system::error_code& error)
{
    // The same number in another category is a different error. Asio's timed_out does belong to
    // the system category but falls to the default below, so a silent address is not taken for a
    // refusal.
    if (error.category() != boost::system::system_category())
        return false;
    switch (error.value())
    {
    case EMFILE:
    case ENFILE:
    case EACCES:
    case EPERM:
    case ENOBUFS:
    case ENOMEM:
    case EADDRNOTAVAIL: // no local port left for the connection
        return true;
    default:
        return false;
    }
}

std::shared_ptr<AsyncScanner> AsyncScanner::create(boost::asio::io_context& io,
                                                   std::vector<boost::asio::ip::address_v4> candidates,
                                                   const Options& options)
{
    return std::make_shared<AsyncScanner>(io, std::move(candidates), options);
}

AsyncScanner::AsyncScanner(boost::asio::io_context& ioContext,
                           std::vector<boost::asio::ip::address_v4> addresses, const Options& scanOptions)
    : io(ioContext), strand(boost::asio::make_strand(ioContext)), pauseTimer(strand),
      candidates(std::move(addresses)), options(scanOptions), answered(candidates.size(), false),
      refusedLast(candidates.size(), false)
{
}

void AsyncScanner::start(UnitCallback unitCallback, DoneCallback doneCallback,
                         ProgressCallback progressCallback)
{
    onUnit = std::move(unitCallback);
    onDone = std::move(doneCallback);
    onProgress = std::move(progressCallback);
    // shared_from_this() needs a scanner owned by a shared_ptr, which create() provides.
    boost::asio::dispatch(strand,
                          [self = shared_from_this()]
                          {
                              self->startedAt = std::chrono::steady_clock::now();
                              self->summary.candidates = self->candidates.size();
                              self->beginPass();
                          });
}

void AsyncScanner::stop()
{
    // Posted, not dispatched: a callback that stops the scan is still running on the strand.
    stopRequested = true;
    boost::asio::post(strand,
                      [self = shared_from_this()]
                      {
                          if (self->done || self->stopping)
                              return;
                          self->stopping = true;
                          self->summary.stoppedEarly = true;
                          self->waiting.clear();
                          self->pauseTimer.cancel();
                          // cancel() cannot change inFlight during this loop: the completions are
                          // posted to this strand and run after this handler.
                          for (auto& [index, exchange] : self->inFlight)
                              exchange->cancel();
                          // In the pause between passes no probe is left whose completion could
                          // end the scan, so it has to end here.
                          if (self->inFlight.empty())
                              self->finish();
                      });
}

void AsyncScanner::beginPass()
{
    waiting.clear();
    for (std::size_t index = 0; index < candidates.size(); ++index)
        if (!answered[index])
            waiting.push_back(index);
    progress.finished = 0;
    progress.total = waiting.size();
    // An empty candidate list still gets its onDone call.
    if (waiting.empty())
        return finish();
    launchMore();
}

void AsyncScanner::launchMore()
{
    // With a limit of 0 nothing would be launched, no probe would complete and the scan would
    // never end.
    const std::size_t limit = std::max<std::size_t>(1, options.maxInFlight);
    const uint16_t port = options.port != 0 ? options.port : DiscoveryPort;
    const auto request = makeDiscoverRequest();
    while (!stopping && !stopRequested && !waiting.empty() && inFlight.size() < limit)
    {
        const std::size_t index = waiting.front();
        waiting.pop_front();
        ++summary.probes;
        inFlight[index] = DiscoveryExchange::start(
            io, {candidates[index], port}, std::vector<uint8_t>(request.begin(), request.end()),
            DiscoveryExchange::Reply::Record, options.timeout,
            [self = shared_from_this(), index](const boost::system::error_code& error,
                                               std::optional<UnitRecord> record)
            {
                // Posted so that onProbeDone() cannot run inside launchMore(): it would erase
                // inFlight[index] before the assignment above stores the exchange, and the ended
                // exchange would then hold its slot for good.
                boost::asio::post(self->strand,
                                  [self, index, error, record] { self->onProbeDone(index, error, record); });
            });
        summary.peakInFlight = std::max(summary.peakInFlight, inFlight.size());
    }
}

void AsyncScanner::onProbeDone(std::size_t index, const boost::system::error_code& error,
                               const std::optional<UnitRecord>& record)
{
    inFlight.erase(index);
    ++progress.finished;
    // Overwritten by each probe: a refusal in the first pass and a reply in the second leave
    // systemRefusals at 1 but addressesNotProbed at 0.
    refusedLast[index] = isLocalSystemRefusal(error);
    if (refusedLast[index])
    {
        if (!summary.firstSystemRefusal)
            summary.firstSystemRefusal = error;
        ++summary.systemRefusals;
    }
    if (!error && record && !done)
    {
        answered[index] = true;
        ++summary.answered;
        // A unit that answers on two addresses adds 2 to answered but is reported once, with the
        // address whose reply came first.
        if (knownUnits.insert(record->macAddress()).second)
        {
            progress.found = knownUnits.size();
            if (onUnit)
                onUnit(FoundUnit{candidates[index].to_string(), *record});
        }
    }
    if (onProgress && !done)
        onProgress(progress);
    if (stopping)
    {
        if (inFlight.empty())
            finish();
        return;
    }
    launchMore();
    if (!inFlight.empty())
        return;
    // A callback may have called stop() while the handler it posted is still queued. Finishing
    // here is enough, as that handler then finds done set.
    if (stopRequested)
    {
        summary.stoppedEarly = true;
        return finish();
    }
    if (waiting.empty())
        endPass();
}

void AsyncScanner::endPass()
{
    ++progress.pass;
    const bool moreToProbe = std::find(answered.begin(), answered.end(), false) != answered.end();
    // With passes = 2 the count is 1 after the first pass, so a pause follows, and 2 after the
    // second, which ends the scan. The check comes after a pass, so passes = 0 still probes once.
    if (progress.pass >= options.passes || !moreToProbe)
        return finish();
    pauseTimer.expires_after(options.passPause);
    pauseTimer.async_wait(
        boost::asio::bind_executor(strand,
                                   [self = shared_from_this()](const boost::system::error_code& error)
                                   {
                                       if (self->done)
                                           return;
                                       if (error || self->stopping)
                                           return self->finish();
                                       self->beginPass();
                                   }));
}

void AsyncScanner::finish()
{
    if (done)
        return;
    done = true;
    pauseTimer.cancel();
    summary.units = knownUnits.size();
    summary.addressesNotProbed =
        static_cast<std::size_t>(std::count(refusedLast.begin(), refusedLast.end(), true));
    summary.elapsed = std::chrono::steady_clock::now() - startedAt;
    // The callbacks are cleared before onDone runs, so the scanner no longer keeps alive what they
    // captured, which may include the scanner itself.
    auto callback = std::move(onDone);
    onDone = nullptr;
    onUnit = nullptr;
    onProgress = nullptr;
    if (callback)
        callback(summary);
}
