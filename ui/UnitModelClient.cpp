#include "ui/UnitModelClient.h"

#include "discovery/ProbeAddresses.h"
#include "log/AppLogger.h"

#include <juce_events/juce_events.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <deque>
#include <future>
#include <mutex>
#include <optional>

namespace
{
constexpr const char* changeOrigin = "app";
constexpr uint32_t scanPasses = 2;
constexpr auto pauseBetweenPasses = std::chrono::milliseconds(1000);
// Every probe of a pass at once, as far as the descriptors the application raised its limit to allow
// beside its links.
constexpr std::size_t maxProbesAtOnce = 4096;
// Events waiting for the message thread; beyond this they are dropped for one Overflow event.
constexpr std::size_t maxQueuedEvents = 4096;
// How long stopping a model may wait for its strand before its links are stopped anyway.
constexpr auto modelStopLimit = std::chrono::milliseconds(2000);

const char* const noAddressesLogLine = "No IPs assigned to this computer!";

void logLine(const std::string& line)
{
    try
    {
        AppLogger::instance().log(line.c_str());
    }
    catch (const std::exception&)
    {
        // A log that cannot be written must not change what the scan does.
    }
}

// Every later connection goes to the address that answered, whatever address the unit reports.
void noteAnsweringAddress(const FoundUnit& unit)
{
    if (unit.reportedAddressDiffers())
        logLine("Vorn Discovery: unit " + unit.record.macText() + " reported address " +
                unit.record.ipText() + " but answered from " + unit.address + "; using " + unit.address);
}

std::vector<boost::asio::ip::address_v4> scanCandidates(const InterfaceSource& interfaces)
{
    std::vector<std::string> ownAddresses;
    try
    {
        ownAddresses = collectOwnAddresses(interfaces ? interfaces() : std::vector<InterfaceAddress>{});
    }
    catch (const std::exception&)
    {
        // An unreadable interface list is the same as an empty one.
    }
    if (ownAddresses.empty())
        logLine(noAddressesLogLine);

    std::vector<boost::asio::ip::address_v4> candidates;
    for (const auto& text : buildProbeAddresses(ownAddresses))
    {
        boost::system::error_code error;
        const auto address = boost::asio::ip::make_address_v4(text, error);
        if (!error)
            candidates.push_back(address);
    }
    return candidates;
}

// Runs on the io thread: the passes, then the units that answered join the model at once, so their
// links start together when the scan is over.
void runScan(boost::asio::io_context& io, const std::shared_ptr<UnitHub>& hub,
             const InterfaceSource& interfaces, std::chrono::milliseconds probeTimeout,
             UnitModelClient::UnitsHandler listUnits)
{
    auto found = std::make_shared<std::vector<FoundUnit>>();
    auto applyFound = [&io, hub, found, listUnits]
    {
        hub->applyScan(*found, true);
        hub->units(io.get_executor(), listUnits);
    };
    const auto candidates = scanCandidates(interfaces);
    if (candidates.empty())
        return applyFound();

    AsyncScanner::Options options;
    options.timeout = probeTimeout;
    options.passes = scanPasses;
    options.passPause = pauseBetweenPasses;
    options.maxInFlight = std::min(candidates.size(), maxProbesAtOnce);
    AsyncScanner::create(io, candidates, options)
        ->start(
            [found](const FoundUnit& unit)
            {
                noteAnsweringAddress(unit);
                found->push_back(unit);
            },
            [applyFound](const ScanSummary&) { applyFound(); });
}

// Ends a model: its strand first, so nothing it does reaches its links any more, then the links.
// Blocks for as long as that takes; never call it on the io thread.
void stopModel(const std::shared_ptr<UnitHub>& model)
{
    auto stopped = std::make_shared<std::promise<void>>();
    auto whenStopped = stopped->get_future();
    model->stop([stopped] { stopped->set_value(); });
    whenStopped.wait_for(modelStopLimit);
    model->stopLinks();
}
} // namespace

// Items for the message thread, in order: the model's events and the answers to the panel's calls.
// The io thread pushes; one posted drain at a time hands them over. Items of a model that a later
// scan replaced are dropped there.
class UnitModelClient::MessageThreadQueue : public std::enable_shared_from_this<MessageThreadQueue>
{
public:
    explicit MessageThreadQueue(EventHandler handler) : events(std::move(handler)) {}

    // Any thread.
    void pushEvent(uint64_t generation, const UnitEvent& event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed)
            return;
        if (queuedEvents >= maxQueuedEvents)
            dropEvents(generation);
        items.push_back({generation, event, nullptr});
        ++queuedEvents;
        schedule();
    }

    void pushCall(uint64_t generation, std::function<void()> call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed)
            return;
        items.push_back({generation, std::nullopt, std::move(call)});
        schedule();
    }

    // Message thread: items pushed for earlier generations are dropped from now on.
    void beginGeneration() { ++generation; }
    uint64_t currentGeneration() const { return generation; }

    // Message thread: nothing is handed over any more.
    void close()
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        items.clear();
    }

private:
    struct Item
    {
        uint64_t generation = 0;
        std::optional<UnitEvent> event;
        std::function<void()> call;
    };

    void schedule()
    {
        if (scheduled)
            return;
        scheduled = true;
        juce::MessageManager::callAsync(
            [weak = std::weak_ptr<MessageThreadQueue>(shared_from_this())]
            {
                if (auto self = weak.lock())
                    self->drain();
            });
    }

    // Answers are kept, events give way to one Overflow event that tells the panel to read the units.
    void dropEvents(uint64_t newest)
    {
        items.erase(std::remove_if(items.begin(), items.end(),
                                   [](const Item& item) { return item.event.has_value(); }),
                    items.end());
        UnitEvent overflow;
        overflow.kind = UnitEvent::Kind::Overflow;
        overflow.message = std::to_string(queuedEvents) + " events dropped";
        items.push_back({newest, overflow, nullptr});
        queuedEvents = 1;
    }

    void drain()
    {
        std::deque<Item> batch;
        {
            std::lock_guard<std::mutex> lock(mutex);
            batch.swap(items);
            queuedEvents = 0;
            scheduled = false;
        }
        for (auto& item : batch)
        {
            if (closed || item.generation != generation)
                continue;
            if (item.event)
                events(*item.event);
            else if (item.call)
                item.call();
        }
    }

    const EventHandler events;
    std::mutex mutex;
    std::deque<Item> items;
    std::size_t queuedEvents = 0;
    bool scheduled = false;
    bool closed = false;     // written on the message thread, under the mutex
    uint64_t generation = 0; // the message thread's only
};

UnitModelClient::UnitModelClient(UnitModelSettings modelSettings, EventHandler events)
    : settings(std::move(modelSettings)), ioWork(boost::asio::make_work_guard(io)),
      queue(std::make_shared<MessageThreadQueue>(std::move(events)))
{
    ioThread = std::thread([this] { io.run(); });
}

UnitModelClient::~UnitModelClient()
{
    queue->close();
    retireModel();
    joinRetiredModels(true);
    ioWork.reset();
    io.stop();
    if (ioThread.joinable())
        ioThread.join();
}

bool UnitModelClient::scan(UnitsHandler done)
{
    retireModel();
    queue->beginGeneration();
    try
    {
        hub = settings.makeHub ? settings.makeHub(io, settings.hub) : UnitHub::create(io, settings.hub);
    }
    catch (const std::exception& error)
    {
        logLine(std::string("Vorn Discovery: scan not started: ") + error.what());
        return false;
    }
    subscription = hub->subscribe(
        io.get_executor(), [queue = queue, generation = queue->currentGeneration()](const UnitEvent& event)
        { queue->pushEvent(generation, event); });
    UnitsHandler listUnits = [post = poster(), done = std::move(done)](const std::vector<UnitView>& views)
    { post([done, views] { done(views); }); };
    boost::asio::post(io, [&io = io, model = hub, interfaces = settings.interfaces,
                           probeTimeout = settings.probeTimeout, listUnits = std::move(listUnits)]
                      { runScan(io, model, interfaces, probeTimeout, listUnits); });
    return true;
}

void UnitModelClient::units(UnitsHandler done)
{
    if (hub != nullptr)
        hub->units(io.get_executor(),
                   [post = poster(), done = std::move(done)](const std::vector<UnitView>& views)
                   { post([done, views] { done(views); }); });
}

void UnitModelClient::change(const UnitKey& key, const UnitChange& change, UnitHub::ChangeHandler done)
{
    if (hub != nullptr)
        hub->change(key, change, changeOrigin, io.get_executor(),
                    [post = poster(), done = std::move(done)](const UnitHub::ChangeResult& result)
                    { post([done, result] { done(result); }); });
}

void UnitModelClient::requestStatus(const UnitKey& key)
{
    if (hub != nullptr)
        hub->requestStatus(key);
}

void UnitModelClient::identify(const UnitKey& key)
{
    // The unit sends no answer; a failure changes nothing the panel shows.
    if (hub != nullptr)
        hub->identify(key, changeOrigin, io.get_executor(), nullptr);
}

void UnitModelClient::rename(const UnitKey& key, const std::string& name, UnitHub::RenameHandler done)
{
    if (hub != nullptr)
        hub->rename(key, name, changeOrigin, io.get_executor(),
                    [post = poster(), done = std::move(done)](bool ok, const std::string& message,
                                                              const UnitView& unit)
                    { post([done, ok, message, unit] { done(ok, message, unit); }); });
}

std::function<void(std::function<void()>)> UnitModelClient::poster() const
{
    return [queue = queue, generation = queue->currentGeneration()](std::function<void()> call)
    { queue->pushCall(generation, std::move(call)); };
}

void UnitModelClient::retireModel()
{
    joinRetiredModels(false);
    subscription.reset();
    if (hub == nullptr)
        return;
    auto model = std::move(hub);
    hub = nullptr;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    try
    {
        std::thread thread(
            [model, finished]
            {
                stopModel(model);
                finished->store(true);
            });
        retired.push_back({std::move(thread), finished});
    }
    catch (const std::system_error&)
    {
        // No thread to spare: the links are few and stop within milliseconds, so here is fine.
        stopModel(model);
    }
}

void UnitModelClient::joinRetiredModels(bool all)
{
    for (auto it = retired.begin(); it != retired.end();)
    {
        if (all || it->finished->load())
        {
            if (it->thread.joinable())
                it->thread.join();
            it = retired.erase(it);
        }
        else
        {
            ++it;
        }
    }
}
