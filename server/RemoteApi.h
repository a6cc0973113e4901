#pragma once

#include "server/AccessControl.h"
#include "server/ApiValues.h"
#include "server/LiveFeed.h"
#include "show/GroupState.h"
#include "show/Show.h"
#include "show/ShowPlan.h"
#include "unit/UnitHub.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct RemoteApiSettings
{
    std::filesystem::path showFile;
    // What POST /api/scan probes.
    std::vector<boost::asio::ip::address_v4> scanAddresses;
    AsyncScanner::Options scanOptions;
    // How long a change may wait for the report that confirms it.
    std::chrono::milliseconds changeTimeout{3000};
    // Makes the page of GET /metrics and hands it to the callback on the executor; unset: no such page.
    std::function<void(boost::asio::any_io_executor, std::function<void(std::string)>)> metrics;
};

// One request to the API, already authenticated by the HTTP layer.
struct ApiRequest
{
    enum class Method
    {
        Get,
        Post,
        Other
    };
    Method method = Method::Get;
    ApiValues::Target target;
    std::string body;
    Role role = Role::None;
    std::string origin; // who asks: "web operator 127.0.0.1"
};

struct ApiReply
{
    unsigned status = 200;
    nlohmann::ordered_json body;
    std::string allow; // the methods a path takes, for 405
    // A reply that is not JSON (the metrics page): its type and text, instead of the body.
    std::string contentType;
    std::string text;
};

// The web API over the model of the units and the show file: /api/units, /api/snapshots,
// /api/groups and /api/scan (see the README for the reference). It turns each request into commands
// on the model and answers once their outcome is known; it keeps no state of the units itself.
//
// Runs on a strand of its own. The show file is read and written on a thread of its own, so no
// file lock or fsync ever holds up an io thread.
class RemoteApi : public std::enable_shared_from_this<RemoteApi>
{
public:
    using Json = nlohmann::ordered_json;
    using Done = std::function<void(ApiReply)>;

    RemoteApi(boost::asio::io_context& io, std::shared_ptr<UnitHub> unitHub,
              std::shared_ptr<LiveFeed> liveFeed, RemoteApiSettings apiSettings);
    ~RemoteApi();

    // Answers `request` through `done`, on `executor`.
    void handle(ApiRequest request, boost::asio::any_io_executor executor, Done done);

    // Makes the show's active snapshot the model's, so whether the units still match it is known.
    void restoreActiveSnapshot();
    // Waits for the show file's thread; call from the owner's thread, never an io thread.
    void stop();

private:
    using Reply = std::function<void(ApiReply)>;

    void route(const ApiRequest& request, Reply reply);
    void getUnits(const ApiRequest& request, const Reply& reply);
    void changeUnit(const ApiRequest& request, const Reply& reply);
    void identifyUnit(const ApiRequest& request, const Reply& reply);
    void renameUnit(const ApiRequest& request, const Reply& reply);
    void getSnapshots(const Reply& reply);
    void saveSnapshot(const ApiRequest& request, const Reply& reply);
    void recallSnapshot(const ApiRequest& request, const Reply& reply);
    void getGroups(const Reply& reply);
    void commandGroup(const ApiRequest& request, const Reply& reply);
    void scan(const ApiRequest& request, const Reply& reply);
    void metrics(const Reply& reply);

    // The unit named by the path's MAC, on the strand; a 404 reply when there is none.
    void withUnit(const std::string& macText, const Reply& reply, std::function<void(const UnitView&)> then);
    // The show, read on the file thread, then `then` on the strand; a reply on failure.
    void withShow(const Reply& reply, std::function<void(Show)> then);
    // Saves a change to the show on the file thread, then `then` on the strand with the saved show.
    void updateShow(std::function<std::optional<std::string>(Show&)> change, const Reply& reply,
                    std::function<void(Show)> then);
    // True, with a 503 reply, when too many show requests already wait for the file thread.
    bool fileThreadFull(const Reply& reply);
    // Hands every live unit its part of a plan at once; `then` gets one result line per plan, whether
    // every unit holds what it was asked to, and whether one did not confirm.
    void applyPlans(const Show& show, std::vector<ShowPlan::UnitPlan> plans, const std::string& origin,
                    bool skipWhenShown, std::function<void(Json results, bool ok, bool notConfirmed)> then);
    void command(const std::string& origin, const std::string& message);

    // The groups' state on the live feed ("group" events): followed from the first show read on, for
    // the groups of the show as last read or saved, as the units report.
    void followGroups(const Show& show);
    void onUnitEvent(const UnitEvent& event);
    ReportOf reportOf() const;
    void publishGroups(const GroupStateTracker::Changes& changes);

    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    std::shared_ptr<UnitHub> hub;
    std::shared_ptr<LiveFeed> feed;
    const RemoteApiSettings settings;
    boost::asio::thread_pool files{1};
    static constexpr int maxPendingFileJobs = 16;
    std::atomic<int> pendingFileJobs{0};

    // On the strand only.
    std::shared_ptr<UnitHub::Subscription> subscription;
    std::optional<Show> latestShow;
    std::map<std::string, UnitStateReport> reports; // the last report of each unit, by MAC
    bool reportsKnown = false;                      // the units as they were at the start have come
    GroupStateTracker groupStates;
};
