/*
 * Turns command-line arguments and JSON unit files into a list of unit configurations. A single
 * table, unitOptions(), drives it: parse() and readUnitFile() look names up there and call the
 * option's apply function, and helpText() prints its rows. Units are made by copying the defaults,
 * so the position of an option decides whom it affects. Files are read last, after the whole
 * command line. Bad input ends parsing with std::invalid_argument, and no partial result is
 * returned.
 */
#include "tools/oru-unit-sim/SimCommandLine.h"

#include "protocol/UnitRecord.h"

#include <boost/asio/ip/address_v4.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

namespace
{
// One row of the option table. A row added there is accepted on the command line and in JSON files
// and listed in the help without further code.
struct UnitOption
{
    const char* name;      // without the leading "--"; also the key in the JSON file
    const char* valueName; // nullptr for a switch
    const char* help;
    std::function<void(SimUnitConfig&, const std::string&)> apply;
};

// Being noreturn, it can stand at the end of a function that must return a value, as in
// parseRefusal(). The option name goes into the message with its dashes, also for a key that came
// from a file.
[[noreturn]] void fail(const std::string& option, const std::string& message)
{
    throw std::invalid_argument("--" + option + ": " + message);
}

long long parseInteger(const std::string& option, const std::string& text, long long low, long long high)
{
    std::size_t used = 0;
    long long value = 0;
    try
    {
        // Base 0 reads the usual C prefixes: "0x18" gives 24 and "010" gives 8. A number too large
        // for long long throws as well and gets the same message as text that is no number.
        value = std::stoll(text, &used, 0);
    }
    catch (const std::exception&)
    {
        fail(option, "'" + text + "' is not a number");
    }
    // stoll stops at the first character it cannot use. For "12ab" it returns 12 with used at 2
    // while the size is 4, so the text is refused.
    if (used != text.size())
        fail(option, "'" + text + "' is not a number");
    if (value < low || value > high)
        fail(option,
             std::to_string(value) + " is outside " + std::to_string(low) + ".." + std::to_string(high));
    return value;
}

int parseMs(const std::string& option, const std::string& text)
{
    return static_cast<int>(parseInteger(option, text, 0, 3600LL * 1000));
}

MacBytes parseMac(const std::string& text)
{
    // Six pairs of digits and five separators make 17 characters. The size is tested first, so
    // text[2] exists when it is read.
    const bool shaped = text.size() == 17 && (text[2] == ':' || text[2] == '-');
    MacBytes mac{};
    for (std::size_t i = 0; shaped && i < mac.size(); ++i)
    {
        // Bytes start three characters apart: for i = 2 the digits are at 6 and 7, so
        // 00:1b:2c:0a:ff:03 gives 0x2c. The separators must all equal the first, which refuses a
        // mix of ':' and '-'; the last byte has none after it.
        const std::size_t at = i * 3;
        // The digits are tested first because stoi would also take a sign or a space. The cast is
        // needed because isxdigit is undefined for negative char values.
        if (!std::isxdigit(static_cast<unsigned char>(text[at])) ||
            !std::isxdigit(static_cast<unsigned char>(text[at + 1])) || (i < 5 && text[at + 2] != text[2]))
            fail("mac", "'" + text + "' is not like 00:1b:2c:0a:ff:03");
        mac[i] = static_cast<uint8_t>(std::stoi(text.substr(at, 2), nullptr, 16));
    }
    if (!shaped)
        fail("mac", "'" + text + "' is not like 00:1b:2c:0a:ff:03");
    return mac;
}

SimRefusal parseRefusal(const std::string& option, const std::string& text)
{
    if (text == "close")
        return SimRefusal::CloseAtOnce;
    if (text == "no-listen")
        return SimRefusal::NotListening;
    if (text == "none")
        return SimRefusal::None;
    fail(option, "'" + text + "' is not close, no-listen or none");
}

const std::vector<UnitOption>& unitOptions()
{
    // Built once, on the first call, and never changed, so the pointers that findUnitOption()
    // returns stay valid. The order of the rows is the order in the help text.
    static const std::vector<UnitOption> options = {
        {"type", "N",
         "device type: 2 (16 channels, control port 53005) or 4 (24 channels, 53006);\n      "
         "other kinds answer discovery only (default 4)",
         [](SimUnitConfig& c, const std::string& v) {
             c.deviceType =
                 static_cast<int32_t>(parseInteger("type", v, 0, std::numeric_limits<int32_t>::max()));
         }},
        {"name", "TEXT", "unit name, at most 31 bytes (default \"Oru Sim\")",
         [](SimUnitConfig& c, const std::string& v)
         {
             if (v.size() > UnitRecord::UnitNameSize)
                 fail("name", "at most 31 bytes");
             c.name = v;
         }},
        {"mac", "MAC", "MAC address such as 00:1b:2c:0a:ff:03 (default 02:00 and the four address octets)",
         [](SimUnitConfig& c, const std::string& v) { c.mac = parseMac(v); }},
        {"update-required", nullptr, "the record asks for an interface update",
         [](SimUnitConfig& c, const std::string&) { c.updateRequired = true; }},
        {"mute-pattern", "BITS", "initial mutes, one 0/1 per channel from channel 1, e.g. 1010 (others 0)",
         [](SimUnitConfig& c, const std::string& v)
         {
             if (v.size() > UnitChannelCount || v.find_first_not_of("01") != std::string::npos)
                 fail("mute-pattern", "up to 24 characters 0 or 1");
             // Cleared first, so the pattern replaces the one from the defaults instead of mixing
             // with it: 10 after a default of 1111 leaves only channel 1 muted.
             c.state.mutes = {};
             for (std::size_t i = 0; i < v.size(); ++i)
                 c.state.mutes[i] = v[i] == '1' ? 1 : 0;
         }},
        {"attenuation", "CODE", "initial attenuation code 0..255 (-0.5 dB per step)",
         [](SimUnitConfig& c, const std::string& v)
         { c.state.attenuation = static_cast<uint8_t>(parseInteger("attenuation", v, 0, 255)); }},
        {"refuse-discovery", "MODE",
         "discovery service fault: close (accept, then close at once), "
         "no-listen (connections refused) or none",
         [](SimUnitConfig& c, const std::string& v)
         { c.faults.discoveryRefusal = parseRefusal("refuse-discovery", v); }},
        {"discovery-delay-ms", "MS",
         "wait before each discovery or rename reply (e.g. 3000: later than 2.5 s)",
         [](SimUnitConfig& c, const std::string& v)
         { c.faults.discoveryReplyDelayMs = parseMs("discovery-delay-ms", v); }},
        {"discovery-short", "BYTES", "send only the first BYTES of each reply, then close",
         [](SimUnitConfig& c, const std::string& v)
         {
             // Zero is allowed and means a reply without a single byte. That differs from the
             // fault being off, which DiscoverySession::reply() recognises by a negative value.
             c.faults.discoveryReplyShortBytes = static_cast<int>(
                 parseInteger("discovery-short", v, 0, static_cast<long long>(UnitRecordSize)));
         }},
        {"discovery-short-hang", nullptr, "after a short reply keep the connection open instead",
         [](SimUnitConfig& c, const std::string&) { c.faults.discoveryShortReplyHangs = true; }},
        {"refuse-control", "MODE", "control service fault: close, no-listen or none (as for discovery)",
         [](SimUnitConfig& c, const std::string& v)
         { c.faults.controlRefusal = parseRefusal("refuse-control", v); }},
        {"no-heartbeat-reply", nullptr, "never answer heartbeats",
         [](SimUnitConfig& c, const std::string&) { c.faults.noHeartbeatReply = true; }},
        {"foreign-heartbeat-mac", nullptr, "answer heartbeats with another MAC (last byte inverted)",
         [](SimUnitConfig& c, const std::string&) { c.faults.foreignHeartbeatMac = true; }},
        {"heartbeat-delay-ms", "MS", "answer heartbeats this late",
         [](SimUnitConfig& c, const std::string& v)
         { c.faults.heartbeatReplyDelayMs = parseMs("heartbeat-delay-ms", v); }},
        {"no-status-reply", nullptr, "never answer status requests",
         [](SimUnitConfig& c, const std::string&) { c.faults.noStatusReply = true; }},
        {"status-delay-ms", "MS", "answer status requests this late (with heartbeat-delay-ms: slow replies)",
         [](SimUnitConfig& c, const std::string& v)
         { c.faults.statusReplyDelayMs = parseMs("status-delay-ms", v); }},
        {"status-twice", nullptr, "answer each status request twice",
         [](SimUnitConfig& c, const std::string&) { c.faults.duplicateStatusReply = true; }},
        {"ignore-sets", nullptr, "take no UnitState set (a locked unit)",
         [](SimUnitConfig& c, const std::string&) { c.faults.ignoreSets = true; }},
        {"close-control-after-ms", "MS", "close each control connection this long after accepting it",
         [](SimUnitConfig& c, const std::string& v)
         { c.faults.closeControlAfterMs = parseMs("close-control-after-ms", v); }},
        {"oversized-header", nullptr,
         "send a header announcing 897 body bytes on each new control connection",
         [](SimUnitConfig& c, const std::string&) { c.faults.oversizedHeaderOnConnect = true; }},
        {"garbage-on-connect", nullptr,
         "send 16 bytes that are no packet header (wrong magic, huge length) on each new control connection",
         [](SimUnitConfig& c, const std::string&) { c.faults.garbageOnConnect = true; }},
        {"stall-control", nullptr, "never read the control connection, so the client's writes back up",
         [](SimUnitConfig& c, const std::string&) { c.faults.stallControl = true; }},
        {"control-rcvbuf", "BYTES", "receive buffer of control connections (small: a stall backs up sooner)",
         [](SimUnitConfig& c, const std::string& v) {
             // Starts at 1 because ControlSession takes 0 as no setting. The top, 1 << 24, is
             // 16,777,216 bytes.
             c.faults.controlReceiveBufferBytes =
                 static_cast<int>(parseInteger("control-rcvbuf", v, 1, 1 << 24));
         }},
    };
    return options;
}

const UnitOption* findUnitOption(const std::string& name)
{
    const auto& options = unitOptions();
    auto it =
        std::find_if(options.begin(), options.end(), [&](const UnitOption& o) { return name == o.name; });
    return it == options.end() ? nullptr : &*it;
}

void setAddress(SimUnitConfig& config, const std::string& text)
{
    boost::system::error_code error;
    // Parsed only to test it; the text itself is stored. The overload with an error code reports a
    // bad address without throwing.
    boost::asio::ip::make_address_v4(text, error);
    if (error)
        fail("unit", "'" + text + "' is not an IPv4 address");
    config.address = text;
}

// "127.1.0.1+1000": that many units on consecutive addresses from the first.
std::vector<std::string> addressRange(const std::string& text)
{
    const auto plus = text.find('+');
    if (plus == std::string::npos)
        fail("units", "'" + text + "' is not like 127.1.0.1+1000");
    boost::system::error_code error;
    const auto first = boost::asio::ip::make_address_v4(text.substr(0, plus), error);
    if (error)
        fail("units", "'" + text.substr(0, plus) + "' is not an IPv4 address");
    const auto count = static_cast<uint32_t>(parseInteger("units", text.substr(plus + 1), 1, 65536));
    if (first.to_uint() > std::numeric_limits<uint32_t>::max() - (count - 1))
        fail("units", "the range runs past 255.255.255.255");
    std::vector<std::string> addresses;
    for (uint32_t i = 0; i < count; ++i)
        addresses.push_back(boost::asio::ip::address_v4(first.to_uint() + i).to_string());
    return addresses;
}

// Appends a unit for each entry of the file, built on a copy of the defaults and then changed by
// the entry's own keys. A bad entry ends the whole parse.
void readUnitFile(const std::string& path, const SimUnitConfig& defaults, std::vector<SimUnitConfig>& units)
{
    std::ifstream file(path);
    if (!file)
        fail("config", "cannot open " + path);
    nlohmann::json json;
    try
    {
        json = nlohmann::json::parse(file);
    }
    catch (const nlohmann::json::exception& error)
    {
        fail("config", path + ": " + error.what());
    }
    // The order matters: operator[] on a json object that is not const would insert a missing key,
    // so contains() is asked first.
    if (!json.is_object() || !json.contains("units") || !json["units"].is_array())
        fail("config", path + ": expected {\"units\": [ ... ]}");
    for (const auto& entry : json["units"])
    {
        if (!entry.is_object() || !entry.contains("address") || !entry["address"].is_string())
            fail("config", path + ": every unit needs an \"address\" string");
        SimUnitConfig config = defaults;
        setAddress(config, entry["address"].get<std::string>());
        // The default nlohmann::json object keeps its keys sorted, so options are applied in that
        // order, not the file's. That makes no difference, as each option writes a field of its
        // own.
        for (const auto& [key, value] : entry.items())
        {
            if (key == "address")
                continue;
            const UnitOption* option = findUnitOption(key);
            if (!option)
                fail("config", path + ": unknown key \"" + key + "\"");
            // Numbers are turned back into text, so "type": 2 and "type": "2" pass the same checks
            // as on the command line. A fraction such as 2.5 is refused. For a switch, false has
            // the same effect as leaving the key out.
            if (!option->valueName)
            {
                if (!value.is_boolean())
                    fail(key, "expects true or false in " + path);
                if (value.get<bool>())
                    option->apply(config, {});
            }
            else if (value.is_string())
                option->apply(config, value.get<std::string>());
            else if (value.is_number_integer())
                option->apply(config, std::to_string(value.get<long long>()));
            else
                fail(key, "expects a string or an integer in " + path);
        }
        units.push_back(config);
    }
}
} // namespace

SimulatorSetup SimCommandLine::parse(const std::vector<std::string>& arguments)
{
    SimulatorSetup setup;
    SimUnitConfig defaults;
    // Unit options before the first --unit or --units are everyone's defaults; after one, they are for
    // the units it added (setup.units from firstTarget on).
    std::vector<std::string> unitFiles;
    // Set by --unit and --units, not by --config, so options after a --config alone still go to
    // the defaults.
    bool unitGiven = false;
    std::size_t firstTarget = 0;

    for (std::size_t i = 0; i < arguments.size(); ++i)
    {
        std::string argument = arguments[i];
        std::string value;
        bool hasInlineValue = false;
        // Splits at the first '=', so --name=A=B gives the value A=B. An argument without leading
        // dashes is not split.
        if (const auto equals = argument.find('=');
            argument.rfind("--", 0) == 0 && equals != std::string::npos)
        {
            value = argument.substr(equals + 1);
            argument.resize(equals);
            hasInlineValue = true;
        }
        // Uses the inline value if there is one, otherwise moves i on, so the loop does not treat
        // the value as an argument. The next argument is taken as it stands, even when it begins
        // with dashes.
        const auto takeValue = [&](const std::string& option)
        {
            if (hasInlineValue)
                return value;
            if (i + 1 >= arguments.size())
                fail(option, "needs a value");
            return arguments[++i];
        };

        // Does not end the loop: the arguments after --help are still checked, and a bad one
        // throws.
        if (argument == "--help" || argument == "-h")
            setup.help = true;
        else if (argument == "--verbose" || argument == "-v")
            setup.verbose = true;
        else if (argument == "--config")
            unitFiles.push_back(takeValue("config"));
        else if (argument == "--unit")
        {
            // Noted before the unit is added, so it is the index of the new unit; options that
            // follow then change this one and leave earlier units as they are.
            firstTarget = setup.units.size();
            setup.units.push_back(defaults);
            setAddress(setup.units.back(), takeValue("unit"));
            unitGiven = true;
        }
        else if (argument == "--units")
        {
            firstTarget = setup.units.size();
            for (const std::string& address : addressRange(takeValue("units")))
            {
                setup.units.push_back(defaults);
                setup.units.back().address = address;
            }
            unitGiven = true;
        }
        else if (argument.rfind("--", 0) == 0 && findUnitOption(argument.substr(2)))
        {
            const UnitOption& option = *findUnitOption(argument.substr(2));
            if (option.valueName)
                value = takeValue(option.name);
            else if (hasInlineValue)
                fail(option.name, "takes no value");
            // After --unit A --units B+3 firstTarget is 1 and the size 4, so the difference of 3
            // refuses the MAC. A range of one unit passes.
            if (option.name == std::string("mac") && setup.units.size() - firstTarget > 1)
                fail("mac", "a MAC names one unit, not a --units range");
            // The defaults stop changing at the first unit: units take their copy when added, and
            // files read later start from the same values.
            if (!unitGiven)
                option.apply(defaults, value);
            else
                for (std::size_t u = firstTarget; u < setup.units.size(); ++u)
                    option.apply(setup.units[u], value);
        }
        else
            throw std::invalid_argument("unknown argument '" + arguments[i] + "' (see --help)");
    }
    // Read after the loop, so a --config placed before a default option still gets that default.
    // Units from files come after all those of the command line, and options that follow --unit do
    // not reach them.
    for (const auto& path : unitFiles)
        readUnitFile(path, defaults, setup.units);
    if (setup.units.empty() && !setup.help)
        throw std::invalid_argument("no unit given: use --unit ADDRESS or --config FILE (see --help)");
    return setup;
}

std::string SimCommandLine::helpText()
{
    std::ostringstream text;
    text
        << "oru-unit-sim: plays Oru audio units on local or loopback IPv4 addresses, for demonstrations\n"
           "and tests without hardware.\n"
           "\n"
           "Each unit answers on its own address: the discovery service on TCP 51000 (describe, rename,\n"
           "identify) and, for device types 2 and 4, the control service on TCP 53005 / 53006 (heartbeats,\n"
           "status requests, mute and attenuation commands). Every event is printed to standard output as\n"
           "one JSON line; a line with \"kind\":\"ready\" follows once every unit listens. SIGINT or "
           "SIGTERM\n"
           "stops the simulator.\n"
           "\n"
           "Usage: oru-unit-sim [options] --unit ADDRESS [unit options] [--unit ADDRESS [unit options]] ...\n"
           "       oru-unit-sim [options] --units FIRST+COUNT [unit options] ...\n"
           "       oru-unit-sim [options] --config FILE\n"
           "\n"
           "Options:\n"
           "  --unit ADDRESS          add a unit on ADDRESS; the unit options that follow are for it\n"
           "  --units FIRST+COUNT     add COUNT units on consecutive addresses from FIRST (such as\n"
           "                          127.1.0.1+1000); the unit options that follow are for all of them\n"
           "  --config FILE           add the units of a JSON file (format below)\n"
           "  --verbose, -v           also print every socket read and write (kinds read, sent)\n"
           "  --help, -h              this text\n"
           "\n"
           "Unit options (before the first --unit they are the defaults of every unit):\n";
    // These rows come from the table, but the text around them is written by hand, so the ports,
    // event kinds and examples there must be kept in step with the code.
    for (const auto& option : unitOptions())
        text << "  --" << option.name << (option.valueName ? std::string(" ") + option.valueName : "")
             << "\n      " << option.help << "\n";
    text << "\n"
            "JSON file: {\"units\": [{\"address\": \"127.0.0.2\", \"type\": 2, \"name\": \"Stage left\",\n"
            "                        \"mute-pattern\": \"1100\", \"no-heartbeat-reply\": true}, ...]}\n"
            "(keys are the unit options without \"--\"; switches take true or false)\n"
            "\n"
            "Events (JSON lines): kind listen, unlisten, connect, refused, message (a request the unit\n"
            "accepted, with its decoded fields: name of a rename, mutes and attenuation of a state command,\n"
            "mac of a heartbeat), rejected (with the reason), sent, read, disconnect, error.\n"
            "\n"
            "Examples:\n"
            "  oru-unit-sim --unit 127.0.0.2\n"
            "      one 24-channel unit on 127.0.0.2\n"
            "  oru-unit-sim --unit 127.0.0.2 --type 2 --name \"Stage left\" --mute-pattern 1010 \\\n"
            "               --unit 127.0.0.3 --name \"FOH\" --attenuation 24 --update-required\n"
            "      a 16-channel and a 24-channel unit\n"
            "  oru-unit-sim --units 127.1.0.1+1000 --type 2\n"
            "      a thousand 16-channel units, 127.1.0.1 to 127.1.3.232, in one process\n"
            "  oru-unit-sim --no-heartbeat-reply --unit 127.0.0.2 --unit 127.0.0.3\n"
            "      two units whose control links never come up\n"
            "  oru-unit-sim --unit 127.0.0.2 --discovery-delay-ms 3000\n"
            "      a unit that answers discovery too late\n"
            "  sudo ip addr add 192.168.50.20/24 dev eth0 && oru-unit-sim --unit 192.168.50.20\n"
            "      a unit that the app finds: it scans the /24 blocks of the computer's non-loopback\n"
            "      addresses, so a demonstration unit needs an address in such a block\n";
    return text.str();
}
