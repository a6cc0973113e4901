#pragma once

#include "discovery/InterfaceSource.h"
#include "unit/UnitHub.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class LocalNetworkScan;
class MessageThreadQueue;

// What the panel's model of the units is built with. The application uses the defaults (the
// machine's own interfaces, the units' time-outs); tests choose the interfaces a scan sees.
struct UnitModelSettings
{
    InterfaceSource interfaces = systemInterfaceSource();
    // One probe's whole exchange with an address: connection and reply.
    std::chrono::milliseconds probeTimeout{2500};
    UnitHubSettings hub;
    // Makes the model for each scan; empty: UnitHub::create. It may throw, as when the system has no
    // thread to give its links: the scan then does not start.
    std::function<std::shared_ptr<UnitHub>(boost::asio::io_context&, const UnitHubSettings&)> makeHub;
};

// The panel's way to the live model of the units: a UnitHub on an io thread of its own, whose
// events, answers and results it hands to the message thread. Every call is made on the message
// thread and returns at once; every handler runs there later, and only for the model of the latest
// scan: a scan starts a new model, as the units' links go with the list that found them.
class UnitModelClient final
{
public:
    using EventHandler = std::function<void(const UnitEvent&)>;
    using UnitsHandler = std::function<void(const std::vector<UnitView>&)>;

    // `events` gets every event of the current model, in order. When events had to be dropped (the
    // message thread fell far behind), an Overflow event stands for them: read the units again.
    UnitModelClient(UnitModelSettings settings, EventHandler events);
    // Stops the model, then the io thread, then the links; returns within a few milliseconds.
    ~UnitModelClient();

    // Ends the current model and its links, then scans the /24 blocks of the machine's own IPv4
    // addresses in two passes, a second apart, and hands the Oru units that answered, with their
    // links starting, to `done`. False when no model could be made (the reason is logged): then
    // nothing follows and there is no model until the next scan.
    bool scan(UnitsHandler done);
    bool hasModel() const { return hub != nullptr; }

    // The units of the current model now.
    void units(UnitsHandler done);

    // A change on top of what the unit last reported (the model's read-modify-write rule).
    void change(const UnitKey& key, const UnitChange& change, UnitHub::ChangeHandler done);
    void requestStatus(const UnitKey& key);
    void identify(const UnitKey& key);
    void rename(const UnitKey& key, const std::string& name, UnitHub::RenameHandler done);

private:
    void retireModel();
    void joinRetiredModels(bool all);
    // The handler, called on the message thread with copies of the arguments, if its model is still
    // the current one by then.
    template <typename... Args>
    std::function<void(Args...)> onMessageThread(std::function<void(Args...)> handler) const;

    const UnitModelSettings settings;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> ioWork;
    std::thread ioThread;
    std::shared_ptr<MessageThreadQueue> queue;
    std::shared_ptr<UnitHub> hub;
    std::shared_ptr<UnitHub::Subscription> subscription;
    std::shared_ptr<LocalNetworkScan> currentScan; // the current model's

    // Models of earlier scans, stopped on threads of their own so their links never hold up the
    // message thread.
    struct RetiredModel
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::vector<RetiredModel> retired;
    // Models stopped while no thread could be made: their links stop once the io thread has ended.
    std::vector<std::shared_ptr<UnitHub>> lingering;

    JUCE_DECLARE_NON_COPYABLE(UnitModelClient)
};
