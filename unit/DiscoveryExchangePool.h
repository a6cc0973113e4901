#pragma once

#include "protocol/UnitRecord.h"
#include "unit/UnitHubSettings.h"
#include "unit/UnitView.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// A model's identify and rename requests, each a short exchange with the unit's discovery service, run
// in the background: a few at once, more wait in a bounded queue, beyond that they are refused. The
// answers go to each caller's executor. Used on the model's strand only.
class DiscoveryExchangePool
{
public:
    using DoneHandler = std::function<void(bool ok, const std::string& message)>;
    using RenameHandler = std::function<void(bool ok, const std::string& message, const UnitView& unit)>;

    // What the pool needs of the model that keeps it.
    class Model
    {
    public:
        // The unit as the model shows it; nullptr when it does not know it.
        virtual const UnitView* findUnit(const UnitKey& key) const = 0;
        // The unit answered a rename with this record, which is what it holds now.
        virtual void recordAnswered(const UnitKey& key, const UnitRecord& record) = 0;
        // The model while it lives: an exchange that ends after it changes nothing.
        virtual std::weak_ptr<void> lifetime() = 0;

    protected:
        ~Model() = default;
    };

    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
    DiscoveryExchangePool(Model& model, boost::asio::io_context& io, Strand strand,
                          const UnitHubSettings& settings);
    DiscoveryExchangePool(const DiscoveryExchangePool&) = delete;
    DiscoveryExchangePool& operator=(const DiscoveryExchangePool&) = delete;

    // Asks the unit to make itself known.
    void identify(const UnitKey& key, std::string origin, boost::asio::any_io_executor executor,
                  DoneHandler handler);
    // Gives the unit a new name; its answer must carry it. `handler` gets the unit as it is afterwards.
    void rename(const UnitKey& key, std::string name, std::string origin,
                boost::asio::any_io_executor executor, RenameHandler handler);
    // Refuses what waits and whatever comes later; exchanges under way end on their own.
    void stop();

private:
    // An identify, or a rename when newName is set (then renameHandler answers).
    struct Request
    {
        UnitKey key;
        std::string origin;
        boost::asio::any_io_executor executor;
        DoneHandler handler;
        std::optional<std::string> newName;
        RenameHandler renameHandler;
    };

    void queue(Request request);
    void startExchanges();
    void finishRename(const Request& request, const boost::system::error_code& error,
                      const std::optional<UnitRecord>& record, const std::string& label);

    Model& model;
    boost::asio::io_context& io;
    const Strand strand;
    const UnitHubSettings settings;

    std::deque<Request> waiting;
    std::size_t running = 0;
    bool stopped = false;
};
