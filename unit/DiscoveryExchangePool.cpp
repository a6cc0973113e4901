/*
 * Runs identify and rename requests against units as background exchanges, holding both the number
 * in flight and the number waiting to limits from the settings. A request goes through queue(),
 * which refuses it or appends it, and startExchanges(), which takes from the front while there is
 * a free slot. When an exchange ends, its callback posts back to the model's strand, frees the
 * slot, answers the caller and calls startExchanges() again, so the queue drains itself. The
 * waiting list, the running count and the stopped flag have no lock: they rely on being touched on
 * that strand alone.
 */
#include "unit/DiscoveryExchangePool.h"

#include "discovery/DiscoveryExchange.h"
#include "protocol/DiscoveryRequests.h"
#include "protocol/MessageCatalogue.h"

#include <boost/asio/post.hpp>

#include <utility>
#include <vector>

namespace
{
// Turns a time-out into a phrase a user can read; other errors keep the text of their error
// category.
std::string exchangeErrorText(const boost::system::error_code& error)
{
    return error == boost::asio::error::timed_out ? std::string("no answer in time") : error.message();
}
} // namespace

DiscoveryExchangePool::DiscoveryExchangePool(Model& owner, boost::asio::io_context& ioContext,
                                             Strand modelStrand, const UnitHubSettings& modelSettings)
    : model(owner), io(ioContext), strand(std::move(modelStrand)), settings(modelSettings)
{
}

// Passes no new name and no rename handler. The missing name is what later marks the request as an
// identify.
void DiscoveryExchangePool::identify(const UnitKey& key, std::string origin,
                                     boost::asio::any_io_executor executor, DoneHandler handler)
{
    queue(Request{key, std::move(origin), std::move(executor), std::move(handler), std::nullopt, nullptr});
}

// Leaves the plain handler null, so a request has at most one handler set and is answered at most
// once.
void DiscoveryExchangePool::rename(const UnitKey& key, std::string name, std::string origin,
                                   boost::asio::any_io_executor executor, RenameHandler handler)
{
    queue(Request{key, std::move(origin), std::move(executor), nullptr, std::move(name), std::move(handler)});
}

void DiscoveryExchangePool::stop()
{
    // Set before the answers go out: from here queue() refuses, and the loop in startExchanges()
    // starts nothing more when a running exchange ends.
    stopped = true;
    // Every request still waiting gets its answer, renames as well as identifies: a caller never waits
    // for one that will not come.
    for (auto& request : waiting)
    {
        // The posted function holds its own copy of the handler, so clearing the list below does
        // not take it away. A caller that passed no handler is skipped.
        if (request.handler)
            boost::asio::post(request.executor,
                              [handler = request.handler] { handler(false, "the model is stopping"); });
        if (request.renameHandler)
            boost::asio::post(request.executor, [handler = request.renameHandler]
                              { handler(false, "the model is stopping", UnitView{}); });
    }
    waiting.clear();
}

// Checks in order: stopped, unknown unit, full queue. The request is moved only after the last
// check, because refuse() reads its handlers and executor by reference.
void DiscoveryExchangePool::queue(Request request)
{
    const std::string what = request.newName ? "rename" : "identify";
    auto refuse = [&](const std::string& why)
    {
        if (request.handler)
            boost::asio::post(request.executor, [handler = request.handler, why] { handler(false, why); });
        if (request.renameHandler)
            boost::asio::post(request.executor,
                              [handler = request.renameHandler, why] { handler(false, why, UnitView{}); });
    };
    if (stopped)
        return refuse("the model is stopping");
    if (model.findUnit(request.key) == nullptr)
        return refuse("no unit " + request.key.mac + " is known");
    // The size is tested before the new request is added. With a limit of 3, a request that finds
    // 2 waiting becomes the third, and the next one is refused unless a slot frees first. A limit
    // of 0 refuses everything, even with no exchange running.
    if (waiting.size() >= settings.identifyQueueLimit)
        return refuse(what + " dropped: " + std::to_string(waiting.size()) + " requests are waiting");
    waiting.push_back(std::move(request));
    startExchanges();
}

// Fills the free slots in order of arrival. With a concurrency of 2 and five requests, two start
// and three wait; each one that ends lets the next begin.
void DiscoveryExchangePool::startExchanges()
{
    while (!stopped && running < settings.identifyConcurrency && !waiting.empty())
    {
        Request request = std::move(waiting.front());
        waiting.pop_front();
        // Looked up at the start of the exchange rather than kept from queue(), so a unit that
        // moved while the request waited is asked at its current address.
        const UnitView* unit = model.findUnit(request.key);
        if (unit == nullptr)
        {
            if (request.handler)
                boost::asio::post(request.executor, [handler = request.handler]
                                  { handler(false, "the unit is no longer known"); });
            if (request.renameHandler)
                boost::asio::post(request.executor, [handler = request.renameHandler]
                                  { handler(false, "the unit is no longer known", UnitView{}); });
            // No slot was taken for this request, so the loop goes straight on to the next one.
            continue;
        }
        boost::system::error_code badAddress;
        const auto address = boost::asio::ip::make_address_v4(unit->found.address, badAddress);
        std::vector<uint8_t> bytes;
        if (request.newName)
        {
            const auto setName = makeSetNameRequest(*request.newName, unit->key.deviceType);
            bytes.assign(setName.begin(), setName.end());
        }
        else
        {
            const auto identifyBytes = makeIdentifyRequest(unit->key.deviceType);
            bytes.assign(identifyBytes.begin(), identifyBytes.end());
        }
        // Counted before the exchange starts and given back once in its callback, so the loop
        // condition sees the slot as taken.
        ++running;
        // A rename waits for a record, since the answer must prove the new name. An identify
        // expects no reply, so its success means only that the request was sent. The label is
        // captured now, so messages name the unit as it was when the exchange began.
        DiscoveryExchange::start(
            io, {address, DiscoveryPort}, std::move(bytes),
            request.newName ? DiscoveryExchange::Reply::Record : DiscoveryExchange::Reply::None,
            settings.identifyTimeout,
            [life = model.lifetime(), this, modelStrand = strand, request,
             label = unit->label()](const boost::system::error_code& error, std::optional<UnitRecord> record)
            {
                // `this` is touched only on the model's strand, and only while the model lives.
                boost::asio::post(modelStrand,
                                  [life, this, request, error, label, record = std::move(record)]
                                  {
                                      // Held until the end of this function, so the model, and the
                                      // pool it keeps, cannot go away while the steps below run.
                                      const auto alive = life.lock();
                                      if (!alive)
                                          return;
                                      // Must come before startExchanges() below, or the slot just
                                      // freed would still look taken and the queue could stall.
                                      --running;
                                      if (request.newName)
                                          finishRename(request, error, record, label);
                                      else if (request.handler)
                                      {
                                          const std::string message =
                                              error ? "identify " + label +
                                                          " failed: " + exchangeErrorText(error)
                                                    : "identify sent to " + label;
                                          boost::asio::post(request.executor,
                                                            [handler = request.handler, ok = !error, message]
                                                            { handler(ok, message); });
                                      }
                                      // Called after renames and identifies alike, and also when
                                      // the identify had no handler, since the freed slot has to
                                      // be offered in each case.
                                      startExchanges();
                                  });
            });
    }
}

// Succeeds only when the unit's own answer carries the requested name. If 'Stage' was asked for
// and the record says 'Hall', the caller gets a failure that names both, yet the model still takes
// over 'Hall'.
void DiscoveryExchangePool::finishRename(const Request& request, const boost::system::error_code& error,
                                         const std::optional<UnitRecord>& record, const std::string& label)
{
    bool ok = false;
    std::string message;
    if (!record)
        message = label + " did not confirm the new name: " +
                  (error ? exchangeErrorText(error) : std::string("no record in its answer"));
    else if (record->unitName() != *request.newName)
        message = label + " answered with the name '" + record->unitName() + "' instead of '" +
                  *request.newName + "'";
    else
    {
        ok = true;
        message = "renamed " + label + " to '" + *request.newName + "'";
    }
    // Stays empty if the model does not know the unit.
    UnitView after;
    if (model.findUnit(request.key) != nullptr)
    {
        // The record the unit answered with is what it holds now, whatever name it carries.
        if (record && !stopped)
            model.recordAnswered(request.key, *record);
        // Looked up after recordAnswered(), so the caller's copy includes what the answer changed.
        if (const UnitView* unit = model.findUnit(request.key))
            after = *unit;
    }
    if (request.renameHandler)
        boost::asio::post(request.executor, [handler = request.renameHandler, ok, message, after]
                          { handler(ok, message, after); });
}
