/*
 * Turns the unit names, MACs and addresses typed by a user into found units, or into one error
 * that lists every problem. Each text is first classified as a UnitQuery; the kinds present decide
 * which addresses are scanned and whether the scan may stop early. The scan's callback collects
 * units in a local list, and only after the scan is each query matched against it. Any problem
 * makes the whole call throw, so a caller never gets a partial result.
 */
#include "cli/UnitResolver.h"

#include "cli/CliError.h"
#include "cli/ScanRunner.h"
#include "cli/Targets.h"
#include "cli/UnitFormat.h"

#include <algorithm>
#include <cctype>
#include <set>

using boost::asio::ip::address_v4;

// Tries the address form first, then the MAC form; text that is neither keeps its initial kind and
// is compared exactly as typed, case included.
UnitQuery UnitQuery::parse(const std::string& text)
{
    UnitQuery query;
    query.text = text;
    query.normalised = text;
    boost::system::error_code error;
    boost::asio::ip::make_address_v4(text, error);
    if (!error)
    {
        query.kind = Kind::Address;
        return query;
    }
    // The length test comes first, so text[2] is read only when it exists. The first separator
    // fixes the one expected at every third position: 02-4B-49-00-00-09 passes, but mixing ':' and
    // '-' does not.
    bool mac = text.size() == 17 && (text[2] == ':' || text[2] == '-');
    for (std::size_t i = 0; mac && i < text.size(); ++i)
        mac = i % 3 == 2 ? text[i] == text[2] : std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
    if (mac)
    {
        query.kind = Kind::Mac;
        // Rewrites to lower case with colons, since the value is later compared as a plain string
        // with macText(): 02-4B-49-00-00-09 becomes 02:4b:49:00:00:09.
        for (std::size_t i = 0; i < text.size(); ++i)
            query.normalised[i] =
                i % 3 == 2 ? ':' : static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    }
    return query;
}

// The address that answered is the one kept in use; the reported one only appears in the warning.
void warnIfAddressDiffers(const FoundUnit& unit, const CliContext& context)
{
    if (unit.reportedAddressDiffers())
        context.warn("unit " + unit.record.macText() + " answered at " + unit.address +
                     " but reports address " + unit.record.ipText() + "; using " + unit.address);
}

// The result follows the order of the queries but can be shorter than units, because two queries
// may lead to the same unit. A single query gives exactly one unit or an exception, which lets a
// caller take front().
std::vector<FoundUnit> resolveUnits(const std::vector<std::string>& units, const ResolveOptions& options,
                                    const CliContext& context, CommandRuntime* runtime)
{
    std::vector<UnitQuery> queries;
    queries.reserve(units.size());
    for (const auto& text : units)
        queries.push_back(UnitQuery::parse(text));

    // Addresses can be probed directly, while a MAC or a name has to be searched for across a
    // network.
    const bool needsScan = std::any_of(queries.begin(), queries.end(),
                                       [](const UnitQuery& q) { return q.kind != UnitQuery::Kind::Address; });
    const bool hasNames = std::any_of(queries.begin(), queries.end(),
                                      [](const UnitQuery& q) { return q.kind == UnitQuery::Kind::Name; });

    std::vector<std::string> addressTargets;
    for (const auto& query : queries)
        if (query.kind == UnitQuery::Kind::Address)
            addressTargets.push_back(query.text);
    ScanRequest request;
    request.timeout = options.scanTimeout;
    // Addresses named by the user come first in the request and are included even when they lie
    // outside the scan targets.
    request.addresses = Targets::expand(addressTargets, context.interfaces);
    if (needsScan)
    {
        auto scanned = options.targets.empty() ? Targets::defaults(context.interfaces)
                                               : Targets::expand(options.targets, context.interfaces);
        if (scanned.empty())
            throw CliError(ExitNotFound,
                           "this machine has no IPv4 address outside loopback to scan; name the "
                           "network with --target");
        // Seeded with the addresses already requested, so an address that is both named and part
        // of the scanned range is probed once.
        std::set<uint32_t> known;
        for (const auto& address : request.addresses)
            known.insert(address.to_uint());
        for (const auto& address : scanned)
            if (known.insert(address.to_uint()).second)
                request.addresses.push_back(address);
    }

    // Found units by answering address; the scan ends as soon as nothing is left to look for.
    std::vector<FoundUnit> found;
    // Captures found by reference and is evaluated again after each unit that answers. Device kind
    // is not looked at here; that is judged in the matching below.
    auto satisfied = [&]
    {
        // A second unit with the same name may still answer, so a query by name needs the full
        // scan for the ambiguity to show.
        if (hasNames)
            return false;
        return std::all_of(queries.begin(), queries.end(),
                           [&](const UnitQuery& query)
                           {
                               return std::any_of(found.begin(), found.end(),
                                                  [&](const FoundUnit& unit)
                                                  {
                                                      return query.kind == UnitQuery::Kind::Address
                                                                 ? unit.address == query.normalised
                                                                 : unit.record.macText() == query.normalised;
                                                  });
                           });
    };
    const auto summary = runScan(
        request,
        [&](const FoundUnit& unit)
        {
            found.push_back(unit);
            // Returning false ends the scan.
            return !satisfied();
        },
        context, SystemRefusals::Report, runtime);

    // Every problem of the command at once, in the order of the queries, so that one run shows all
    // there is to fix.
    std::vector<FoundUnit> resolved;
    std::vector<std::string> problems;
    bool anyNotFound = false;    // no unit answered to the query at all
    bool anyWrongDevice = false; // another kind of device answered
    // Repeating a missing unit on the command line yields its message only once.
    auto addProblem = [&](const std::string& text)
    {
        if (std::find(problems.begin(), problems.end(), text) == problems.end())
            problems.push_back(text);
    };
    for (const auto& query : queries)
    {
        // The pointers stay valid because found no longer changes once the scan has returned.
        std::vector<const FoundUnit*> matches;
        for (const auto& unit : found)
        {
            const bool match = query.kind == UnitQuery::Kind::Address ? unit.address == query.normalised
                               : query.kind == UnitQuery::Kind::Mac
                                   ? unit.record.macText() == query.normalised
                                   : unit.record.unitName() == query.normalised;
            // A name or MAC matches Oru units only, so another device sharing the name does not
            // make it ambiguous. An address accepts any device, so that the check further down can
            // say what answered there instead of reporting silence.
            if (match &&
                (query.kind == UnitQuery::Kind::Address || UnitFormat::isOruUnit(unit.record.deviceType())))
                matches.push_back(&unit);
        }
        if (matches.empty())
        {
            anyNotFound = true;
            addProblem(query.kind == UnitQuery::Kind::Address ? "no unit answered at " + query.text
                       : query.kind == UnitQuery::Kind::Mac   ? "no unit with MAC " + query.text + " found"
                                                              : "no unit named '" + query.text + "' found");
            continue;
        }
        if (matches.size() > 1)
        {
            std::string where;
            for (const auto* unit : matches)
                where += (where.empty() ? "" : ", ") + unit->address;
            addProblem("the name '" + query.text + "' belongs to " + std::to_string(matches.size()) +
                       " units (" + where + "); name one by address or MAC");
            continue;
        }
        const FoundUnit& unit = *matches.front();
        if (!UnitFormat::isOruUnit(unit.record.deviceType()))
        {
            anyWrongDevice = true;
            addProblem(query.text + " answered as " + UnitFormat::modelName(unit.record.deviceType()) +
                       ", not as an Oru unit");
            continue;
        }
        // Compares by MAC, so a unit given once by name and once by address is returned, and
        // warned about, a single time.
        const bool seen = std::any_of(resolved.begin(), resolved.end(),
                                      [&](const FoundUnit& known)
                                      { return known.record.macAddress() == unit.record.macAddress(); });
        if (!seen)
        {
            warnIfAddressDiffers(unit, context);
            resolved.push_back(unit);
        }
    }
    // Tested before refused probes are considered: when every query was resolved, addresses the
    // system would not probe do not fail the command.
    if (problems.empty())
        return resolved;

    // Probes the system refused explain a unit not found; they do not undo an ambiguity or a device
    // of another kind, but are worth knowing about with either.
    const bool refused = summary.addressesNotProbed > 0;
    if (refused)
        problems.push_back(systemRefusalText(summary));
    std::string message;
    for (const auto& problem : problems)
        message += (message.empty() ? "" : "; ") + problem;
    // Otherwise only ambiguous names are left.
    const ExitCode code = anyNotFound && refused          ? ExitFailure
                          : anyNotFound || anyWrongDevice ? ExitNotFound
                                                          : ExitAmbiguous;
    // Refused probes turn a missing unit into ExitFailure, as the unit might have been at an
    // address that was never probed. Without refusals, a missing unit or wrong device outranks
    // ambiguity: one missing and one ambiguous name together give ExitNotFound.
    throw CliError(code, message);
}
