/*
 * Keeps figures for each unit from the hub's events and writes them out, with the server's own
 * counters, as a text page of metrics. Events and page making share one strand, so the unit
 * figures and the list of sources need no lock. A page is put together only when asked for: the
 * link statistics are fetched from the hub first, then the page is written on the strand and
 * posted to the caller's executor. Figures of units and added sources live as long as the object,
 * even after stopping.
 */
#include "server/Metrics.h"

#include "protocol/DeviceModel.h"
#include "server/ProcessFigures.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

namespace
{
// Copies the link statistics' own bounds, so the histogram's buckets are the ones the round trips
// were counted in.
std::vector<double> rttBounds()
{
    return {LinkStats::rttBounds.begin(), LinkStats::rttBounds.end()};
}
} // namespace

Metrics::Metrics(boost::asio::io_context& io, std::shared_ptr<UnitHub> unitHub,
                 std::shared_ptr<LiveFeed> liveFeed, std::shared_ptr<ServerFigures> serverFigures)
    : strand(boost::asio::make_strand(io)), hub(std::move(unitHub)), feed(std::move(liveFeed)),
      figures(std::move(serverFigures))
{
}

// Needs a shared pointer to own the object: weak_from_this is empty before that, and no event
// would get through.
void Metrics::start()
{
    using Kind = UnitEvent::Kind;
    // Only the kinds that change a figure are asked for; Found and Changed also bring in new names
    // and addresses.
    const uint32_t kinds = UnitHub::kindBit(Kind::Found) | UnitHub::kindBit(Kind::Changed) |
                           UnitHub::kindBit(Kind::LinkUp) | UnitHub::kindBit(Kind::LinkDown) |
                           UnitHub::kindBit(Kind::ChangeConfirmed) |
                           UnitHub::kindBit(Kind::ChangeNotConfirmed);
    subscription = hub->subscribe(
        strand,
        [weak = weak_from_this()](const UnitEvent& event)
        {
            if (auto self = weak.lock())
                self->onEvent(event);
        },
        kinds);
    // Fills in units the hub knew before the subscription, which would otherwise be absent until
    // their next event. Subscribing comes first, so an event between the two calls is not missed.
    hub->units(strand,
               [weak = weak_from_this()](const std::vector<UnitView>& views)
               {
                   if (auto self = weak.lock())
                       for (const auto& view : views)
                           self->figuresOf(view).connected = view.connected();
               });
}

void Metrics::stop()
{
    // The subscription is touched on the strand only. The figures stay, so a page can still be
    // made afterwards.
    boost::asio::dispatch(strand,
                          [self = shared_from_this()]
                          {
                              if (self->subscription)
                                  self->subscription->reset();
                              self->subscription.reset();
                          });
}

// A source is called on this strand for each page, in the order added, so a slow one delays the
// page and the events behind it.
void Metrics::addSource(Source source)
{
    boost::asio::dispatch(strand, [self = shared_from_this(), source = std::move(source)]
                          { self->sources.push_back(source); });
}

// Creates the unit's entry on first sight and refreshes its labels on each call, while its
// counters stay. A unit that is renamed thus keeps its counts under the new name.
Metrics::UnitFigures& Metrics::figuresOf(const UnitView& view)
{
    auto& unit = units[view.key];
    unit.mac = view.key.mac;
    unit.name = view.name();
    unit.model = DeviceModel::modelName(view.key.deviceType);
    unit.address = view.found.address;
    return unit;
}

void Metrics::onEvent(const UnitEvent& event)
{
    // Checked before figuresOf(), which would otherwise add an entry for a unit that does not
    // exist.
    if (!event.hasUnit())
        return;
    auto& unit = figuresOf(event.unit);
    switch (event.kind)
    {
    case UnitEvent::Kind::LinkUp:
        unit.connected = true;
        // Counts every rise of the link, the first included; page() takes that one off again.
        ++unit.linkUps;
        break;
    case UnitEvent::Kind::LinkDown:
        unit.connected = false;
        break;
    case UnitEvent::Kind::ChangeConfirmed:
    case UnitEvent::Kind::ChangeNotConfirmed:
        // The first outcome of a kind creates its counter at zero, so a result shows on the page
        // only once it has happened.
        ++unit.changes[outcomeName(event.outcome)];
        break;
    default:
        // Found and Changed carry the unit's whole view, so its link state is taken from there.
        unit.connected = event.unit.connected();
        break;
    }
}

// `done` runs on `executor` with a text of its own, so the caller need not be on any particular
// strand.
void Metrics::render(boost::asio::any_io_executor executor, std::function<void(std::string)> done)
{
    // The links' heartbeat figures come from the model's strand, then the page is made on this one.
    hub->linkStats(strand, [self = shared_from_this(), executor = std::move(executor),
                            done = std::move(done)](const std::map<UnitKey, LinkStats>& links)
                   { boost::asio::post(executor, [done, text = self->page(links)] { done(text); }); });
}

// Runs on the strand, as it reads `units` and `sources`. Each family is announced before its
// samples, as the text format wants it.
std::string Metrics::page(const std::map<UnitKey, LinkStats>& links) const
{
    MetricsText text;
    const auto now = std::chrono::steady_clock::now();
    text.family("oru_unit_info", "gauge", "A unit the server knows, with its name, address and model.");
    // The value is a constant 1: the labels are the information. The other unit metrics carry only
    // the MAC address, so a new name or address does not start new series for them.
    for (const auto& [key, unit] : units)
        text.sample(
            "oru_unit_info",
            {{"mac", unit.mac}, {"name", unit.name}, {"address", unit.address}, {"model", unit.model}}, 1);
    text.family("oru_unit_connected", "gauge",
                "Whether the unit's link is up: 1 while its heartbeat is answered.");
    for (const auto& [key, unit] : units)
        text.sample("oru_unit_connected", {{"mac", unit.mac}}, unit.connected ? 1 : 0);
    text.family("oru_unit_heartbeat_age_seconds", "gauge",
                "Time since the unit last answered a heartbeat on its current link.");
    for (const auto& [key, stats] : links)
        if (stats.lastAnswered)
            text.sample("oru_unit_heartbeat_age_seconds", {{"mac", key.mac}},
                        std::chrono::duration<double>(now - *stats.lastAnswered).count());
    text.family("oru_unit_heartbeat_rtt_seconds", "histogram",
                "Heartbeat round trips on the unit's current link, from a heartbeat leaving to its answer.");
    for (const auto& [key, stats] : links)
        text.histogram("oru_unit_heartbeat_rtt_seconds", {{"mac", key.mac}}, rttBounds(),
                       {stats.rttCounts.begin(), stats.rttCounts.end()}, stats.rttSumSeconds);
    text.family("oru_unit_reconnects_total", "counter",
                "Times the unit's link came up again after it had been up.");
    // The first rise is no reconnect: three rises give 2. With none counted, the test keeps the
    // result at 0 instead of subtracting below it.
    for (const auto& [key, unit] : units)
        text.sample("oru_unit_reconnects_total", {{"mac", unit.mac}},
                    static_cast<double>(unit.linkUps > 0 ? unit.linkUps - 1 : 0));
    text.family("oru_unit_changes_total", "counter", "Changes to the unit that ended, by result.");
    for (const auto& [key, unit] : units)
        for (const auto& [result, count] : unit.changes)
            text.sample("oru_unit_changes_total", {{"mac", unit.mac}, {"result", result}},
                        static_cast<double>(count));

    text.family("oru_http_requests_total", "counter", "HTTP requests answered, by status code.");
    // The array starts at lowestStatus, so a code's place is its distance from that; both ends are
    // included. Codes never answered are left out, which keeps the page short.
    for (unsigned status = ServerFigures::lowestStatus; status <= ServerFigures::highestStatus; ++status)
        if (const uint64_t count = figures->responses[status - ServerFigures::lowestStatus].load())
            text.sample("oru_http_requests_total", {{"code", std::to_string(status)}},
                        static_cast<double>(count));
    text.family("oru_live_clients", "gauge",
                "Clients of the live event stream now: WebSocket clients, and the MQTT bridge when it runs.");
    // This and the counters below are atomics that other threads may change meanwhile, so the page
    // is not one exact moment across all figures.
    text.sample("oru_live_clients", {}, static_cast<double>(feed->clientCount()));
    text.family("oru_live_clients_dropped_total", "counter",
                "Live clients dropped because they stopped reading.");
    text.sample("oru_live_clients_dropped_total", {},
                static_cast<double>(figures->slowClientsDropped.load()));
    text.family("oru_login_failures_total", "counter",
                "Failed logins: wrong passphrases and refused bearer tokens.");
    text.sample("oru_login_failures_total", {}, static_cast<double>(figures->failedLogins.load()));

    // Each source writes into the same text, so its families follow the ones above.
    for (const auto& source : sources)
        source(text);
    ProcessFigures::write(text);
    return text.text();
}
