// oru rename UNIT NAME, oru identify UNIT: the discovery service's two commands.
#include "cli/CliError.h"
#include "cli/CommandOptions.h"
#include "cli/Commands.h"
#include "cli/UnitFormat.h"
#include "cli/ValueRules.h"
#include "discovery/DiscoveryExchange.h"
#include "protocol/DiscoveryRequests.h"

#include <boost/asio/io_context.hpp>

#include <memory>

namespace
{
// Each subcommand gets its own instance, which CLI11 fills while parsing and the callback reads
// afterwards. The identify command registers no NAME, so its name stays empty.
struct AdminOptions
{
    std::string unit;
    std::string name;
    UnitCommandOptions common;
};

// The outcome of one exchange. Rename judges it by whether a record is present, identify by the
// error alone, because it asks for no reply.
struct ExchangeResult
{
    boost::system::error_code error;
    std::optional<UnitRecord> record;
};

// Turns the asynchronous exchange into a blocking call: a private io_context runs on the calling
// thread until it has no work left. The completion handler writes to the local result by
// reference, which works because run() returns before the result goes out of scope.
template <std::size_t Size>
ExchangeResult exchangeWith(const FoundUnit& unit, const std::array<uint8_t, Size>& request,
                            DiscoveryExchange::Reply reply, int timeoutMs)
{
    boost::asio::io_context io;
    ExchangeResult result;
    DiscoveryExchange::start(io, {boost::asio::ip::make_address_v4(unit.address), DiscoveryPort},
                             std::vector<uint8_t>(request.begin(), request.end()), reply,
                             std::chrono::milliseconds(timeoutMs),
                             [&](const boost::system::error_code& error, std::optional<UnitRecord> record)
                             {
                                 result.error = error;
                                 result.record = std::move(record);
                             });
    io.run();
    return result;
}

// Gives a time-out its own wording and leaves other errors to the system's text.
std::string reason(const boost::system::error_code& error)
{
    return error == boost::asio::error::timed_out ? "no answer in time" : error.message();
}

void runRename(const AdminOptions& options, const CliContext& context)
{
    // Checked before the unit is looked up, so a bad name is refused without any network traffic.
    ValueRules::checkUnitName(options.name);
    const auto unit = resolveUnits({options.unit}, options.common.resolve(), context).front();
    const std::string previousName = unit.record.unitName();
    FoundUnit renamed = unit;
    // When the unit already has the name, no request is sent: the command prints the record found
    // and succeeds.
    if (previousName != options.name)
    {
        const auto result = exchangeWith(unit, makeSetNameRequest(options.name, unit.record.deviceType()),
                                         DiscoveryExchange::Reply::Record, options.common.timeoutMs);
        if (!result.record)
            throw CliError(ExitNotFound, previousName + " (" + unit.address +
                                             ") did not confirm the new name: " + reason(result.error));
        // Takes the unit's own answer, so the comparison below and the output show what the unit
        // reports, not what was asked for.
        renamed.record = *result.record;
        // An answer alone is not enough. If "Stage L" was requested and the record says "Stage",
        // the command ends with exit code 3, while no record at all gives 1.
        if (renamed.record.unitName() != options.name)
            throw CliError(ExitNotConfirmed, "the unit at " + unit.address + " answered with the name '" +
                                                 renamed.record.unitName() + "' instead of '" + options.name +
                                                 "'");
    }
    if (options.common.json)
    {
        auto json = UnitFormat::unitJson(renamed);
        // Written for an unchanged name too, so a script sees that nothing was sent when it equals
        // the unit's current name.
        json["previousName"] = previousName;
        context.out << UnitFormat::dumpLine(json) << "\n";
    }
    else
    {
        context.out << (previousName == options.name ? "unchanged: " : "renamed: ")
                    << UnitFormat::unitLabel(renamed)
                    << (previousName == options.name ? "" : ", was '" + previousName + "'") << "\n";
    }
}

void runIdentify(const AdminOptions& options, const CliContext& context)
{
    const auto unit = resolveUnits({options.unit}, options.common.resolve(), context).front();
    // With Reply::None there is no record to check, so success means only that the exchange ended
    // without an error.
    const auto result = exchangeWith(unit, makeIdentifyRequest(unit.record.deviceType()),
                                     DiscoveryExchange::Reply::None, options.common.timeoutMs);
    if (result.error)
        throw CliError(ExitNotFound, "could not reach " + unit.record.unitName() + " (" + unit.address +
                                         "): " + reason(result.error));
    if (options.common.json)
        context.out << UnitFormat::dumpLine({{"unit", UnitFormat::unitJson(unit)}, {"identify", "sent"}})
                    << "\n";
    else
        context.out << "identify sent: " << UnitFormat::unitLabel(unit) << "\n";
}
} // namespace

// The options live in shared pointers because CLI11 keeps references to their fields and runs the
// callbacks during parsing, after this function has returned. Each callback's copy of the pointer
// keeps them alive. The context is captured by reference and must outlive the parse.
void addAdminCommands(CLI::App& app, CliContext& context)
{
    auto rename = std::make_shared<AdminOptions>();
    auto* renameCommand = app.add_subcommand("rename", "give a unit a new name");
    renameCommand->footer(
        "NAME: at most 29 characters: letters, digits, underscore, hyphen, period and space\n"
        "(the rename dialog's rules). Other names are refused, never changed. The unit answers\n"
        "with its record, which must carry the new name.");
    addUnitArgument(renameCommand, rename->unit);
    renameCommand->add_option("NAME", rename->name, "the new name")->required();
    addUnitCommandOptions(renameCommand, rename->common);
    renameCommand->callback([rename, &context] { runRename(*rename, context); });

    auto identify = std::make_shared<AdminOptions>();
    auto* identifyCommand = app.add_subcommand("identify", "ask a unit to make itself known");
    identifyCommand->footer("The unit gives no answer; exit code 0 means the request was delivered.");
    addUnitArgument(identifyCommand, identify->unit);
    addUnitCommandOptions(identifyCommand, identify->common);
    identifyCommand->callback([identify, &context] { runIdentify(*identify, context); });
}
