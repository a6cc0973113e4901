#include "unit/ChangeLedger.h"

#include "protocol/MessageCatalogue.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include <utility>

namespace
{
// How often the changes in flight are looked at for those whose time ran out.
constexpr auto sweepPeriod = std::chrono::milliseconds(100);

std::string notShownMessage(const UnitView& view)
{
    return view.label() + " reports a state without the requested change";
}
} // namespace

ChangeLedger::ChangeLedger(Model& owner, CommunicationThreadManager& linkManager,
                           UnitSubscribers& eventSubscribers, Strand modelStrand,
                           const UnitHubSettings& modelSettings)
    : model(owner), links(linkManager), subscribers(eventSubscribers), strand(std::move(modelStrand)),
      settings(modelSettings), sweepTimer(strand)
{
}

void ChangeLedger::add(const UnitKey& key, UnitChange change, std::string origin,
                       boost::asio::any_io_executor executor, ChangeHandler handler,
                       std::chrono::milliseconds timeout, bool skipWhenShown)
{
    Pending pending;
    pending.id = ++nextChangeId;
    pending.change = change;
    pending.timeout = timeout.count() > 0 ? timeout : settings.confirmTimeout;
    pending.deadline = std::chrono::steady_clock::now() + pending.timeout;
    pending.origin = std::move(origin);
    pending.executor = std::move(executor);
    pending.handler = std::move(handler);
    pending.skipWhenShown = skipWhenShown;
    UnitChanges& unit = units[key];
    unit.waiting.push_back(std::move(pending));
    requestBase(key, unit);
    armSweep();
}

void ChangeLedger::requestStatus(const UnitKey& key)
{
    sendStatusRequest(key, units[key]);
}

void ChangeLedger::reported(const UnitKey& key, const UnitStateReport& report)
{
    const auto found = units.find(key);
    if (found == units.end())
        return; // nothing was asked of this unit yet
    UnitChanges& unit = found->second;
    // Replies come in the order of the requests and at most one is outstanding: a report with none
    // outstanding is one the unit sent on its own (or a second answer), which may have crossed a set.
    // It shows what the unit said, and neither confirms a set nor is the base of one.
    const bool answers = unit.statusOutstanding > 0;
    unit.statusOutstanding = 0;
    if (!answers)
        return;
    settle(key, unit, report);
    if (!unit.waiting.empty())
    {
        if (std::chrono::steady_clock::now() < unit.lastSetAt + settings.writeInterval)
            armCycle(key, unit); // answered a request from elsewhere, sooner than a set may follow
        else
            sendSet(key, unit, report);
    }
}

void ChangeLedger::connectionEnded(const UnitKey& key, const std::string& why)
{
    const auto found = units.find(key);
    if (found == units.end())
        return;
    UnitChanges& unit = found->second;
    failAll(key, unit, ChangeOutcome::LinkLost, why);
    unit.statusOutstanding = 0;
    unit.lastSetAt = {};
    unit.cycleArmed = false;
    ++unit.cycleWait;
}

void ChangeLedger::stop(const std::string& why)
{
    stopped = true;
    sweepTimer.cancel();
    for (auto& [key, unit] : units)
    {
        failAll(key, unit, ChangeOutcome::LinkLost, why);
        unit.cycleArmed = false;
        if (unit.cycleTimer)
            unit.cycleTimer->cancel();
    }
}

void ChangeLedger::requestBase(const UnitKey& key, UnitChanges& unit)
{
    if (unit.cycleArmed)
        return; // the request after the last set is due soon and will do
    if (std::chrono::steady_clock::now() < unit.lastSetAt + settings.writeInterval)
        return armCycle(key, unit);
    sendStatusRequest(key, unit); // unless one is outstanding: its answer will do
}

void ChangeLedger::sendStatusRequest(const UnitKey& key, UnitChanges& unit)
{
    const auto now = std::chrono::steady_clock::now();
    // A request whose answer never came (a lost reply) stops blocking the next one after a while;
    // a reply later than that is taken for the answer to the next one.
    if (unit.statusOutstanding > 0 && now - unit.statusSentTime < settings.confirmTimeout)
        return;
    OruPacketTxItem item;
    item.messageType = StatusRequest;
    if (!links.sendPacketOn(key.deviceType, key.mac, model.countingConnection(key), item, false))
        return; // the connection is gone; its end is on the way to the model
    ++statusRequests;
    unit.statusOutstanding = 1;
    unit.statusSentTime = now;
}

void ChangeLedger::armCycle(const UnitKey& key, UnitChanges& unit)
{
    unit.cycleArmed = true;
    const uint64_t wait = ++unit.cycleWait;
    if (!unit.cycleTimer)
        unit.cycleTimer = std::make_shared<boost::asio::steady_timer>(strand);
    unit.cycleTimer->expires_at(unit.lastSetAt + settings.writeInterval);
    unit.cycleTimer->async_wait(
        [life = model.lifetime(), this, key, wait](const boost::system::error_code& error)
        {
            const auto alive = life.lock();
            if (!alive || error || stopped)
                return;
            const auto found = units.find(key);
            if (found == units.end() || found->second.cycleWait != wait || !found->second.cycleArmed)
                return;
            UnitChanges& due = found->second;
            due.cycleArmed = false;
            if (model.countingConnection(key) != 0 && (!due.waiting.empty() || !due.inFlight.empty()))
                sendStatusRequest(key, due);
        });
}

void ChangeLedger::settle(const UnitKey& key, UnitChanges& unit, const UnitStateReport& report)
{
    std::vector<Pending> changes = std::move(unit.inFlight);
    unit.inFlight.clear();
    // Newest first: a field that a later change of the set sets again is that change's to show, and
    // a superseded change takes its fate from the later changes that overlap it.
    std::vector<std::pair<ChangeOutcome, std::string>> fates(changes.size());
    uint32_t covered = 0;
    bool attenuationCovered = false;
    for (std::size_t index = changes.size(); index-- > 0;)
    {
        const UnitChange& change = changes[index].change;
        if (!changes[index].superseded)
            fates[index] =
                change.shownBy(report, covered, attenuationCovered)
                    ? std::make_pair(ChangeOutcome::Applied, std::string())
                    : std::make_pair(ChangeOutcome::NotShown, notShownMessage(model.unitView(key)));
        else
        {
            fates[index] = {ChangeOutcome::Superseded, "superseded by a later change"};
            for (std::size_t later = index + 1; later < changes.size(); ++later)
            {
                const UnitChange& other = changes[later].change;
                const bool overlaps = (other.muteMask & change.muteMask) != 0 ||
                                      (other.attenuationCode && change.attenuationCode);
                if (overlaps && !succeeded(fates[later].first))
                {
                    fates[index] = {fates[later].first, "superseded by change " +
                                                            std::to_string(changes[later].id) +
                                                            ", which failed: " + fates[later].second};
                    break;
                }
            }
        }
        covered |= change.muteMask;
        attenuationCovered = attenuationCovered || change.attenuationCode.has_value();
    }
    for (std::size_t index = 0; index < changes.size(); ++index)
        resolve(key, std::move(changes[index]), fates[index].first, fates[index].second);
}

void ChangeLedger::sendSet(const UnitKey& key, UnitChanges& unit, const UnitStateReport& base)
{
    // A change asked only if needed, that the base shows and no later change touches, is left out.
    for (std::size_t index = 0; index < unit.waiting.size();)
    {
        const Pending& pending = unit.waiting[index];
        bool touchedLater = false;
        for (std::size_t later = index + 1; later < unit.waiting.size(); ++later)
        {
            const UnitChange& other = unit.waiting[later].change;
            touchedLater = touchedLater || (other.muteMask & pending.change.muteMask) != 0 ||
                           (other.attenuationCode && pending.change.attenuationCode);
        }
        if (pending.skipWhenShown && !touchedLater && pending.change.shownBy(base))
        {
            Pending unchanged = std::move(unit.waiting[index]);
            unit.waiting.erase(unit.waiting.begin() + static_cast<std::ptrdiff_t>(index));
            resolve(key, std::move(unchanged), ChangeOutcome::Unchanged, {});
            continue;
        }
        ++index;
    }
    if (unit.waiting.empty())
        return;

    UnitStateReport next = base;
    for (const auto& pending : unit.waiting)
        next = pending.change.appliedTo(next);
    if (!links.sendPacketOn(key.deviceType, key.mac, model.countingConnection(key), next.toTxItem(), true))
        return failAll(key, unit, ChangeOutcome::LinkLost,
                       "the link to " + model.unitView(key).label() + " dropped");
    ++sentSets;
    unit.lastSetAt = std::chrono::steady_clock::now();

    // Changes that later ones of the set cover entirely take their fate from those.
    uint32_t covered = 0;
    bool attenuationCovered = false;
    for (std::size_t index = unit.waiting.size(); index-- > 0;)
    {
        Pending& pending = unit.waiting[index];
        pending.superseded = (pending.change.muteMask & ~covered) == 0 &&
                             (!pending.change.attenuationCode || attenuationCovered);
        covered |= pending.change.muteMask;
        attenuationCovered = attenuationCovered || pending.change.attenuationCode.has_value();
    }
    const bool tell = subscribers.wanted(UnitEvent::Kind::ChangeSent);
    for (auto& pending : unit.waiting)
    {
        if (tell)
        {
            UnitEvent event = UnitEvent::make(UnitEvent::Kind::ChangeSent, &model.unitView(key));
            event.changeId = pending.id;
            event.origin = pending.origin;
            subscribers.emit(event);
        }
        unit.inFlight.push_back(std::move(pending));
    }
    unit.waiting.clear();
    armCycle(key, unit);
}

void ChangeLedger::resolve(const UnitKey& key, Pending pending, ChangeOutcome outcome,
                           const std::string& message)
{
    const UnitView& view = model.unitView(key);
    ChangeResult result;
    result.changeId = pending.id;
    result.outcome = outcome;
    result.message = message;
    result.unit = view;
    if (pending.handler)
        boost::asio::post(pending.executor,
                          [handler = std::move(pending.handler), result] { handler(result); });
    const auto kind =
        succeeded(outcome) ? UnitEvent::Kind::ChangeConfirmed : UnitEvent::Kind::ChangeNotConfirmed;
    if (!subscribers.wanted(kind))
        return;
    UnitEvent event = UnitEvent::make(kind, &view);
    event.changeId = pending.id;
    event.outcome = outcome;
    event.origin = pending.origin;
    event.message = message;
    subscribers.emit(event);
}

void ChangeLedger::failAll(const UnitKey& key, UnitChanges& unit, ChangeOutcome outcome,
                           const std::string& message)
{
    std::vector<Pending> all = std::move(unit.inFlight);
    unit.inFlight.clear();
    for (auto& pending : unit.waiting)
        all.push_back(std::move(pending));
    unit.waiting.clear();
    for (auto& pending : all)
        resolve(key, std::move(pending), outcome, message);
}

void ChangeLedger::armSweep()
{
    if (sweepArmed || stopped)
        return;
    sweepArmed = true;
    sweepTimer.expires_after(sweepPeriod);
    // Holds the model until the sweep has run or was cancelled.
    sweepTimer.async_wait(boost::asio::bind_executor(
        strand,
        [keep = model.lifetime().lock(), this](const boost::system::error_code& error)
        {
            sweepArmed = false;
            if (!error && !stopped)
                sweep();
        }));
}

void ChangeLedger::sweep()
{
    const auto now = std::chrono::steady_clock::now();
    bool anyLeft = false;
    for (auto& keyed : units)
    {
        const UnitKey& key = keyed.first; // a structured binding cannot be captured in C++17
        UnitChanges& unit = keyed.second;
        auto expire = [&](auto& changes, const std::string& why)
        {
            for (std::size_t index = 0; index < changes.size();)
            {
                if (changes[index].deadline > now)
                {
                    ++index;
                    continue;
                }
                Pending expired = std::move(changes[index]);
                changes.erase(changes.begin() + static_cast<std::ptrdiff_t>(index));
                const std::string message = why + std::to_string(expired.timeout.count()) + " ms";
                resolve(key, std::move(expired), ChangeOutcome::NoReport, message);
            }
        };
        const std::string label = model.unitView(key).label();
        expire(unit.waiting, label + " did not report its state (nothing was sent) within ");
        expire(unit.inFlight, label + " did not report its state within ");
        anyLeft = anyLeft || !unit.waiting.empty() || !unit.inFlight.empty();
    }
    if (anyLeft)
        armSweep();
}
