#include "ui/UnitModelClient.h"

#include "ui/AppLogger.h"
#include "ui/LocalNetworkScan.h"
#include "ui/MessageThreadQueue.h"

#include <boost/asio/post.hpp>

#include <future>
#include <tuple>
#include <type_traits>

namespace
{
constexpr const char* origin = "app";
// How long stopping a model may wait for its strand before its links are stopped anyway.
constexpr auto modelStopLimit = std::chrono::milliseconds(2000);

// Ends a retired model: its strand first, so nothing it does reaches its links any more, then the
// links. Blocks for as long as that takes, so it runs on a thread of its own.
void stopModel(const std::shared_ptr<UnitHub>& model)
{
    auto stopped = std::make_shared<std::promise<void>>();
    auto whenStopped = stopped->get_future();
    model->stop([stopped] { stopped->set_value(); });
    whenStopped.wait_for(modelStopLimit);
    model->stopLinks();
}
} // namespace

UnitModelClient::UnitModelClient(UnitModelSettings modelSettings, EventHandler events)
    : settings(std::move(modelSettings)), ioWork(boost::asio::make_work_guard(io)),
      queue(std::make_shared<MessageThreadQueue>(std::move(events)))
{
    ioThread = std::thread([this] { io.run(); });
}

UnitModelClient::~UnitModelClient()
{
    queue->close();
    subscription.reset();
    joinRetiredModels(true);
    // On the io thread, in this order: the scan's probes end, the model's strand stops, then the io
    // thread, so nothing runs there any more once the links stop.
    ioWork.reset();
    boost::asio::post(io,
                      [&context = io, scan = currentScan, model = hub]
                      {
                          auto stopModelThenIo = [&context, model]
                          {
                              if (model != nullptr)
                                  model->stop([&context] { context.stop(); });
                              else
                                  context.stop();
                          };
                          if (scan != nullptr)
                              scan->stop(stopModelThenIo);
                          else
                              stopModelThenIo();
                      });
    if (ioThread.joinable())
        ioThread.join();
    if (hub != nullptr)
        lingering.push_back(std::move(hub));
    for (const auto& model : lingering)
        model->stopLinks();
}

bool UnitModelClient::scan(UnitsHandler done)
{
    retireModel();
    currentScan.reset();
    queue->beginGeneration();
    try
    {
        hub = settings.makeHub ? settings.makeHub(io, settings.hub) : UnitHub::create(io, settings.hub);
    }
    catch (const std::exception& error)
    {
        AppLogger::instance().log((std::string("Vorn Discovery: scan not started: ") + error.what()).c_str());
        return false;
    }
    subscription = hub->subscribe(
        io.get_executor(), [queue = queue, generation = queue->currentGeneration()](const UnitEvent& event)
        { queue->pushEvent(generation, event); });
    currentScan = std::make_shared<LocalNetworkScan>(io, hub, settings.interfaces, settings.probeTimeout,
                                                     onMessageThread(std::move(done)));
    boost::asio::post(io, [scan = currentScan] { scan->start(); });
    return true;
}

void UnitModelClient::units(UnitsHandler done)
{
    if (hub != nullptr)
        hub->units(io.get_executor(), onMessageThread(std::move(done)));
}

void UnitModelClient::change(const UnitKey& key, const UnitChange& change, UnitHub::ChangeHandler done)
{
    if (hub != nullptr)
        hub->change(key, change, origin, io.get_executor(), onMessageThread(std::move(done)));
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
        hub->identify(key, origin, io.get_executor(), nullptr);
}

void UnitModelClient::rename(const UnitKey& key, const std::string& name, UnitHub::RenameHandler done)
{
    if (hub != nullptr)
        hub->rename(key, name, origin, io.get_executor(), onMessageThread(std::move(done)));
}

template <typename... Args>
std::function<void(Args...)> UnitModelClient::onMessageThread(std::function<void(Args...)> handler) const
{
    return
        [queue = queue, generation = queue->currentGeneration(), handler = std::move(handler)](Args... args)
    {
        queue->pushCall(generation, [handler, values = std::make_tuple(std::decay_t<Args>(args)...)]
                        { std::apply(handler, values); });
    };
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
        // No thread to spare: the model stops now, its links when the io thread has stopped.
        model->stop();
        lingering.push_back(std::move(model));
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
