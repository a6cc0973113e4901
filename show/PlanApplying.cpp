/*
 * Sends each reachable unit its part of the plans through the hub and gathers one result per plan.
 * apply() first sorts the plans, during the call, into units that are missing and units to send
 * to, then continues on the executor. Hub answers and a backup timer both write into one shared
 * Run, whose settled flags let each result be decided once; whichever side completes the list
 * calls finish(). The helpers after apply() judge results by their result words.
 */
#include "show/PlanApplying.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <memory>

namespace PlanApplying
{
namespace
{
// One call of apply(): the results so far, touched on its executor only.
struct Run
{
    explicit Run(const boost::asio::any_io_executor& executor) : timer(executor) {}

    // The caller has filled in results[index] already. It is passed on before the count drops,
    // because finish() moves the results away.
    void settle(std::size_t index)
    {
        settled[index] = true;
        if (eachResult)
            eachResult(results[index]);
        if (--waiting == 0)
            finish();
    }

    // Cancelling the timer releases its handler, which holds the Run; otherwise the Run would live
    // until the timer ran out.
    void finish()
    {
        finished = true;
        timer.cancel();
        if (done)
            done(std::move(results));
    }

    std::vector<UnitResult> results;
    std::vector<bool> settled;
    std::size_t waiting = 0;
    bool finished = false;
    std::function<void(const UnitResult&)> eachResult;
    std::function<void(std::vector<UnitResult>)> done;
    boost::asio::steady_timer timer;
};

// A change for the hub, with the index of its result, so that answers in any order land in their
// plan's place.
struct Sending
{
    std::size_t index;
    UnitKey key;
    UnitChange change;
};
} // namespace

const char* resultName(ChangeOutcome outcome)
{
    switch (outcome)
    {
    // isSuccess compares these words as text, so outcomeName and isSuccess have to agree on them.
    case ChangeOutcome::Applied:
    case ChangeOutcome::Superseded:
    case ChangeOutcome::Unchanged:
        return outcomeName(outcome);
    case ChangeOutcome::NotShown:
    case ChangeOutcome::NoReport:
        return "notConfirmed";
    case ChangeOutcome::LinkLost:
    case ChangeOutcome::NotSent:
        return "missing";
    }
    return "missing";
}

void apply(UnitHub& hub, const std::vector<ShowPlan::UnitPlan>& plans,
           const std::function<Reach(const std::string& mac)>& reachOf, Settings settings,
           const boost::asio::any_io_executor& executor, std::function<void(const UnitResult&)> eachResult,
           std::function<void(std::vector<UnitResult>)> done)
{
    auto run = std::make_shared<Run>(executor);
    run->eachResult = std::move(eachResult);
    run->done = std::move(done);
    std::vector<Sending> sending;
    for (const auto& plan : plans)
    {
        Reach reach = reachOf(plan.mac);
        UnitResult result;
        result.mac = plan.mac;
        result.unit = std::move(reach.unit);
        // A unit that is not set counts as missing even without a reason, as sending needs its
        // key.
        if (!reach.whyMissing.empty() || !result.unit)
        {
            result.result = "missing";
            result.message = reach.whyMissing.empty() ? plan.mac + " is not found" : reach.whyMissing;
        }
        else
            sending.push_back({run->results.size(), result.unit->key, plan.change});
        // Pushed after sending took the size as index: with plan A missing and plan B reachable, B
        // is sent with index 1.
        run->results.push_back(std::move(result));
    }
    run->settled.assign(run->results.size(), false);
    // Missing units are settled from the start, so the timer's loop passes over them.
    for (std::size_t index = 0; index < run->results.size(); ++index)
        run->settled[index] = run->results[index].result == "missing";

    // dispatch may run this at once when the caller is already on the executor, so eachResult and
    // done can be called before apply() returns. The hub has to be owned by a shared_ptr; the
    // handler's copy keeps it alive.
    boost::asio::dispatch(executor,
                          [run, hub = hub.shared_from_this(), sending = std::move(sending),
                           settings = std::move(settings), executor]
                          {
                              if (run->eachResult)
                                  for (const auto& result : run->results)
                                      if (result.result == "missing")
                                          run->eachResult(result);
                              run->waiting = sending.size();
                              // With nothing sent, no answer would bring waiting to zero, so the
                              // run ends here, also for an empty list of plans.
                              if (sending.empty())
                                  return run->finish();
                              for (const auto& unit : sending)
                                  hub->change(
                                      unit.key, unit.change, settings.origin, executor,
                                      [run, index = unit.index](const UnitHub::ChangeResult& answer)
                                      {
                                          // An answer that comes after the timer decided is
                                          // dropped; the results may have been moved away by then.
                                          if (run->finished || run->settled[index])
                                              return;
                                          UnitResult& result = run->results[index];
                                          result.outcome = answer.outcome;
                                          result.result = resultName(answer.outcome);
                                          result.unit = answer.unit;
                                          if (answer.outcome != ChangeOutcome::Applied &&
                                              answer.outcome != ChangeOutcome::Unchanged)
                                              result.message = answer.message;
                                          run->settle(index);
                                      },
                                      settings.timeout, settings.skipWhenShown);
                              const auto timeout = settings.timeout.count() > 0
                                                       ? settings.timeout
                                                       : UnitHubSettings{}.confirmTimeout;
                              // A time-out of 2 s leaves 7 s in all before the timer decides.
                              run->timer.expires_after(timeout + resultGrace);
                              run->timer.async_wait(
                                  [run](const boost::system::error_code& error)
                                  {
                                      // A wait that has already run out can no longer be cancelled
                                      // and arrives without an error, so finished is tested too.
                                      if (error || run->finished)
                                          return;
                                      for (std::size_t index = 0; index < run->results.size(); ++index)
                                      {
                                          if (run->settled[index])
                                              continue;
                                          // outcome stays empty, which tells a unit that gave no
                                          // answer from one whose change was not confirmed.
                                          run->results[index].result = "notConfirmed";
                                          run->results[index].message =
                                              run->results[index].mac + ": no result in time";
                                          run->settled[index] = true;
                                          if (run->eachResult)
                                              run->eachResult(run->results[index]);
                                      }
                                      run->finish();
                                  });
                          });
}

bool isSuccess(const UnitResult& result)
{
    return result.result == "applied" || result.result == "superseded" || result.result == "unchanged";
}

bool allSucceeded(const std::vector<UnitResult>& results)
{
    // An empty list counts as success.
    return std::all_of(results.begin(), results.end(), isSuccess);
}

bool anyResult(const std::vector<UnitResult>& results, const std::string& name)
{
    for (const auto& result : results)
        if (result.result == name)
            return true;
    return false;
}

std::map<UnitKey, UnitChange> snapshotExpectation(const Show& show,
                                                  const std::vector<ShowPlan::UnitPlan>& plans)
{
    std::map<UnitKey, UnitChange> expected;
    // A plan for a unit that the show does not hold is left out, since the device type in the key
    // comes from the show.
    for (const auto& plan : plans)
        if (const auto unit = show.units.find(plan.mac); unit != show.units.end())
            expected[UnitKey{static_cast<VornDeviceTypes>(unit->second.deviceType), plan.mac}] = plan.change;
    return expected;
}
} // namespace PlanApplying
