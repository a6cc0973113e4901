/*
 * Runs a network scan to its end on the calling thread and shows its progress on the terminal.
 * runScan makes an io_context of its own, limits the scanner with probeConcurrency and blocks in
 * io.run(), where units, progress and the final summary arrive as callbacks. With a runtime, a
 * signal can stop the same scanner. Refused probes are weighed after the run, and
 * systemRefusalText words the error. scanOruUnits goes through runScan and keeps the Oru units.
 */
#include "cli/ScanRunner.h"

#include "cli/CliError.h"
#include "cli/UnitFormat.h"
#include "cli/UnitResolver.h"

#include <boost/asio/io_context.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

namespace
{
// Descriptors kept free for the program itself: standard streams, link sockets, the worker threads.
constexpr std::size_t reservedDescriptors = 64;
// Enough for every address of several /24 blocks at once, without flooding a large block.
constexpr std::size_t maxConcurrentProbes = 1024;
constexpr auto progressInterval = std::chrono::milliseconds(100);

// "scanning 120/253 addresses (pass 1 of 2), 3 units" on one line of a terminal.
class ProgressLine
{
public:
    ProgressLine(std::ostream& errorStream, bool errorIsTerminal, std::size_t passCount)
        : err(errorStream), enabled(errorIsTerminal), passes(passCount)
    {
    }
    // Covers the way out by an exception too: the line is gone before the error message is
    // written.
    ~ProgressLine() { clear(); }

    void update(const ScanProgress& progress)
    {
        if (!enabled)
            return;
        const auto now = std::chrono::steady_clock::now();
        // Redraws at most once in 100 ms, except for the first line and the one where finished
        // reaches total, so 253/253 is shown even 10 ms after 250/253.
        if (shown && now - lastDrawn < progressInterval && progress.finished != progress.total)
            return;
        lastDrawn = now;
        shown = true;
        char line[128];
        // "\r" goes back to the start of the line and "\033[K" erases what a longer text left
        // behind it.
        std::snprintf(line, sizeof line, "\rscanning %zu/%zu addresses (pass %zu of %zu), %zu unit%s\033[K",
                      progress.finished, progress.total, progress.pass + 1, passes, progress.found,
                      progress.found == 1 ? "" : "s");
        err << line << std::flush;
    }

    // Before anything else is written to the terminal.
    void clear()
    {
        if (enabled && shown)
            err << "\r\033[K" << std::flush;
        // Makes the next update draw at once instead of waiting for the interval.
        shown = false;
    }

private:
    std::ostream& err;
    const bool enabled;
    const std::size_t passes;
    bool shown = false;
    std::chrono::steady_clock::time_point lastDrawn{};
};
} // namespace

std::size_t probeConcurrency()
{
    rlimit limit{};
    // Stands when getrlimit fails.
    std::size_t soft = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        soft = static_cast<std::size_t>(limit.rlim_cur);
    else if (limit.rlim_cur == RLIM_INFINITY)
        soft = maxConcurrentProbes + reservedDescriptors;
    // A limit of 256 gives 192 probes and one of 1024 gives 960; from 1088 on, the cap of 1024
    // holds. Without this branch a limit of 64 would allow no probe, and a smaller one would wrap
    // around in the unsigned subtraction.
    if (soft <= reservedDescriptors + 1)
        return 1;
    return std::min(maxConcurrentProbes, soft - reservedDescriptors);
}

std::string systemRefusalText(const ScanSummary& summary)
{
    std::string text = "the system refused " + std::to_string(summary.systemRefusals) + " of " +
                       std::to_string(summary.probes) + " probes";
    // Left out when both figures agree: 254 refusals with 254 addresses need one number, 300
    // refusals with 1 address add ", 1 address could not be probed".
    if (summary.addressesNotProbed != summary.systemRefusals)
        text += ", " + std::to_string(summary.addressesNotProbed) + " address" +
                (summary.addressesNotProbed == 1 ? "" : "es") + " could not be probed";
    return text + ": " + summary.firstSystemRefusal.message();
}

ScanSummary runScan(const ScanRequest& request, const FoundUnitHandler& onUnit, const CliContext& context,
                    SystemRefusals onRefusals, CommandRuntime* runtime)
{
    boost::asio::io_context io;
    AsyncScanner::Options options;
    options.timeout = request.timeout;
    options.passes = std::max<std::size_t>(1, request.passes);
    options.passPause = request.passPause;
    options.maxInFlight = probeConcurrency();
    auto scanner = AsyncScanner::create(io, request.addresses, options);

    ProgressLine progress(context.err, context.errIsTerminal, options.passes);
    ScanSummary summary;
    scanner->start(
        [&](const FoundUnit& unit)
        {
            // onUnit may write to the same terminal, so the progress line goes first.
            progress.clear();
            if (onUnit && !onUnit(unit))
                scanner->stop();
        },
        [&](const ScanSummary& result) { summary = result; },
        [&](const ScanProgress& current) { progress.update(current); });
    // Released before the scanner and the io_context go, so a late signal never reaches them.
    CommandRuntime::Registration stopOnSignal;
    // If a signal came already, onInterrupt runs the action at once and the scanner is stopped
    // before io.run() begins.
    if (runtime != nullptr)
        stopOnSignal = runtime->onInterrupt([scanner] { scanner->stop(); });
    io.run(); // one thread: the handlers and the callbacks above run here
    stopOnSignal.reset();
    progress.clear();
    // A scan that could not probe every address cannot say what is not there.
    if (onRefusals == SystemRefusals::Fail && summary.addressesNotProbed > 0 && !summary.stoppedEarly)
        throw CliError(ExitFailure, systemRefusalText(summary));
    return summary;
}

std::vector<FoundUnit> scanOruUnits(const ScanRequest& request, const CliContext& context,
                                    const std::function<bool()>& keepGoing, CommandRuntime* runtime)
{
    std::vector<FoundUnit> units;
    runScan(
        request,
        [&](const FoundUnit& unit)
        {
            if (UnitFormat::isOruUnit(unit.record.deviceType()))
            {
                warnIfAddressDiffers(unit, context);
                units.push_back(unit);
            }
            // Asked after the unit is stored, so the unit that ends the scan is in the result.
            // Answers from other devices get here as well.
            return !keepGoing || keepGoing();
        },
        context, SystemRefusals::Fail, runtime);
    return units;
}
