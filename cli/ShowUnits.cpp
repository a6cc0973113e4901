/*
 * Sorts the requested units of a show into linked ones and missing ones with a reason, all within
 * the constructor. Answers from up to two scans gather in one map keyed by MAC; those that match
 * the show are linked as one batch, and a failure on the way leaves a text in missing. The lookups
 * afterwards only read that result: a unit is live when it has an index and no entry in missing.
 */
#include "cli/ShowUnits.h"

#include "cli/CliError.h"
#include "cli/ScanRunner.h"
#include "cli/Targets.h"
#include "cli/UnitReports.h"
#include "protocol/DeviceModel.h"

#include <set>

ShowUnits::ShowUnits(CommandRuntime& runtime, const Show& show, const std::vector<std::string>& macs,
                     const UnitCommandOptions& options, const CliContext& context)
{
    // Duplicates collapse here, so the sizes of found and wanted can be compared: macs A, B, A
    // wait for two units, not three.
    std::set<std::string> wanted(macs.begin(), macs.end());
    std::map<std::string, FoundUnit> found;
    auto collect = [&](const FoundUnit& unit)
    {
        const std::string mac = unit.record.macText();
        // Strangers are ignored and the first answer of a MAC stays, even when the second scan
        // hears it again.
        if (wanted.count(mac) != 0 && found.count(mac) == 0)
            found.emplace(mac, unit);
        return found.size() < wanted.size(); // done once every unit answered
    };

    // First where the show last saw them: no full scan when nothing moved.
    ScanRequest lastSeen;
    lastSeen.timeout = std::chrono::milliseconds(options.scanTimeoutMs);
    std::set<uint32_t> probed;
    for (const auto& mac : wanted)
    {
        boost::system::error_code bad;
        // An empty or malformed address sets bad and leaves that unit to the search below; an
        // address shared by two units is probed once.
        const auto address = boost::asio::ip::make_address_v4(show.units.at(mac).address, bad);
        if (!bad && probed.insert(address.to_uint()).second)
            lastSeen.addresses.push_back(address);
    }
    if (!lastSeen.addresses.empty())
        runScan(lastSeen, collect, context, SystemRefusals::Report, &runtime);

    if (found.size() < wanted.size() && !runtime.interrupted())
    {
        ScanRequest search;
        search.timeout = lastSeen.timeout;
        try
        {
            search.addresses = options.targets.empty() ? Targets::defaults(context.interfaces)
                                                       : Targets::expand(options.targets, context.interfaces);
        }
        catch (const CliError&)
        {
            if (!options.targets.empty())
                throw;
            // No default networks to search (none, or kept off them): the others count as missing.
        }
        for (auto it = search.addresses.begin(); it != search.addresses.end();)
            it = probed.count(it->to_uint()) != 0 ? search.addresses.erase(it) : it + 1;
        if (!search.addresses.empty())
            runScan(search, collect, context, SystemRefusals::Report, &runtime);
    }

    std::vector<FoundUnit> linkable;
    for (const auto& mac : wanted)
    {
        const ShowUnit& expected = show.units.at(mac);
        const auto answered = found.find(mac);
        if (answered == found.end())
        {
            missing[mac] =
                expected.label + " (" + mac + ") not found" +
                (expected.address.empty() ? std::string() : " at " + expected.address + " or by the targets");
            continue;
        }
        const FoundUnit& unit = answered->second;
        const int32_t deviceType = unit.record.deviceType();
        // The same MAC is not enough: model and channel count must both match. A mismatch ends
        // here, neither linked nor listed in movedTo.
        if (deviceType != expected.deviceType || DeviceModel::channelCount(deviceType) != expected.channels)
        {
            const std::string why = expected.label + " (" + mac + ") answered at " + unit.address + " as " +
                                    DeviceModel::modelName(deviceType) + ", but the show holds a " +
                                    std::to_string(expected.channels) + "-channel " +
                                    DeviceModel::modelName(expected.deviceType) + "; left alone";
            context.warn(why);
            missing[mac] = why;
            continue;
        }
        if (unit.address != expected.address)
            movedTo[mac] = unit.address;
        // Taken before push_back, so it is the unit's position in linkable: with A, B, C wanted
        // and B missing, A gets 0 and C gets 1.
        indexOf[mac] = linkable.size();
        linkable.push_back(unit);
    }
    linked = std::make_unique<LinkedUnits>(runtime, linkable, std::chrono::milliseconds(options.timeoutMs));
    linked->waitForReports();
    // Units that fail here keep their index, which is why live() also looks in missing.
    for (const auto& [mac, index] : indexOf)
    {
        const UnitView& view = linked->view(index);
        if (!view.connected())
            missing[mac] = unitDidNotConnect(view.found, options.timeoutMs);
        else if (!linked->hasReport(index))
            missing[mac] = unitDidNotReport(view.found, options.timeoutMs);
    }
}

const UnitView* ShowUnits::live(const std::string& mac) const
{
    const auto index = indexOf.find(mac);
    if (index == indexOf.end() || missing.count(mac) != 0)
        return nullptr;
    return &linked->view(index->second);
}

std::string ShowUnits::whyMissing(const std::string& mac) const
{
    // Empty also for a MAC that was never asked for, so an empty text alone does not mean live.
    const auto why = missing.find(mac);
    return why == missing.end() ? std::string() : why->second;
}
