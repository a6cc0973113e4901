// oru-unit-sim: plays Oru units for people and for tests; see SimCommandLine::helpText.
#include "link/OpenFileLimit.h"
#include "tools/oru-unit-sim/SimCommandLine.h"
#include "tools/oru-unit-sim/UnitSimulator.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>

namespace
{
// A unit holds two listeners and its control connection, and a discovery connection now and then.
constexpr std::size_t DescriptorsPerUnit = 4;

// The explicit size sends the bytes through as they are, so a percent sign in a unit's name is not
// taken for a format.
void printLine(const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout); // scripts read the lines as they come
}

std::string readyLine(const UnitSimulator& simulator)
{
    // Starting from array() keeps "units" a JSON list even when there is no unit; a default value
    // would print null.
    nlohmann::ordered_json units = nlohmann::ordered_json::array();
    for (const SimulatedUnit* unit : simulator.units())
    {
        units.push_back({{"unit", unit->macText()},
                         {"address", unit->address()},
                         {"deviceType", unit->deviceType()},
                         {"name", unit->name()},
                         {"discoveryPort", DiscoveryPort},
                         {"controlPort", unit->controlPort()}});
    }
    nlohmann::ordered_json ready = {{"kind", "ready"}, {"units", units}};
    // Indent -1 keeps the whole report on one line. The replace handler writes U+FFFD for bytes
    // that are not valid UTF-8, where the default one would throw.
    return ready.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
} // namespace

int main(int argc, char** argv)
{
    SimulatorSetup setup;
    try
    {
        setup = SimCommandLine::parse(std::vector<std::string>(argv + 1, argv + argc));
    }
    catch (const std::exception& error)
    {
        std::cerr << "oru-unit-sim: " << error.what() << "\n";
        // 2 means a bad command line; 1, further down, means a unit that could not be served.
        return 2;
    }
    if (setup.help)
    {
        std::cout << SimCommandLine::helpText();
        return 0;
    }

    // Ten units ask for 40 descriptors on top of the base for zero links. A shortfall only warns,
    // and the tool still tries to serve every unit.
    const OpenFileLimit files =
        raiseOpenFileLimit(descriptorsForLinks(0) + DescriptorsPerUnit * setup.units.size());
    if (!files.enough())
        std::cerr << "oru-unit-sim: warning: "
                  << files.shortfallText(std::to_string(setup.units.size()) + " simulated units") << "\n";

    UnitSimulator simulator;
    simulator.eventLog().setKeeping(false);
    simulator.eventLog().setSink(
        [verbose = setup.verbose](const SimEvent& event)
        {
            // Reads and sends are printed only when verbose; events of other kinds are printed
            // either way.
            if (verbose || (event.kind != SimEvent::Read && event.kind != SimEvent::Sent))
                printLine(event.toJson());
        });

    // The signals are caught before any unit listens, so a script never kills a half-started tool.
    boost::asio::io_context signalContext;
    boost::asio::signal_set signals(signalContext, SIGINT, SIGTERM);
    // A plain int is enough: the handler runs inside signalContext.run(), on this same thread.
    int caughtSignal = 0;
    signals.async_wait(
        [&](const boost::system::error_code& error, int number)
        {
            if (!error)
                caughtSignal = number;
        });

    for (const auto& unit : setup.units)
    {
        // The first failure ends the run, so the ready line appears only after every requested
        // unit was added.
        try
        {
            simulator.addUnit(unit);
        }
        catch (const std::exception& error)
        {
            std::cerr << "oru-unit-sim: cannot serve a unit on " << unit.address << ": " << error.what()
                      << "\n";
            return 1;
        }
    }
    simulator.start();
    printLine(readyLine(simulator));

    // The signal wait is the only work in this context, so run() blocks until a signal comes and
    // then returns. A signal that came during setup is handled here, right after the ready line.
    signalContext.run();
    simulator.stop();
    printLine(nlohmann::ordered_json({{"kind", "stopped"}, {"signal", caughtSignal}}).dump());
    return 0;
}
