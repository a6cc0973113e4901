/*
 * Owns the units and the thread that serves them, and carries calls from other threads over to it.
 * Units can be added before or after start, since runOnIoThread runs the work directly while no
 * thread is running and otherwise posts it and waits. Stopping is final: a later start does
 * nothing.
 */
#include "tools/oru-unit-sim/UnitSimulator.h"

#include <boost/asio/post.hpp>

#include <exception>
#include <future>

namespace
{
// A call into the simulator's thread that takes longer than this means the thread is stuck.
constexpr std::chrono::seconds IoCallLimit{10};
} // namespace

UnitSimulator::UnitSimulator() = default;

UnitSimulator::~UnitSimulator()
{
    stop();
}

SimulatedUnit& UnitSimulator::addUnit(const SimUnitConfig& config)
{
    auto unit = std::make_unique<SimulatedUnit>(
        io, config, log, [this](std::function<void()> work) { return runOnIoThread(std::move(work)); });
    SimulatedUnit& added = *unit;
    // A taken address is reported to the caller.
    std::exception_ptr failure;
    runOnIoThread(
        [&]
        {
            try
            {
                added.open();
            }
            catch (...)
            {
                added.close(); // a service already listening must not outlive the unit
                failure = std::current_exception();
            }
        });
    if (failure)
        std::rethrow_exception(failure);
    // The unit joins the list only once its services are open, so units() never shows one that
    // failed to bind.
    std::lock_guard<std::mutex> lock(unitsMutex);
    unitList.push_back(std::move(unit));
    return added;
}

std::vector<SimulatedUnit*> UnitSimulator::units() const
{
    std::lock_guard<std::mutex> lock(unitsMutex);
    std::vector<SimulatedUnit*> list;
    for (auto& unit : unitList)
        list.push_back(unit.get());
    return list;
}

void UnitSimulator::start()
{
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    if (running || stopped)
        return;
    workGuard = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        io.get_executor());
    ioThread = std::thread(
        [this]
        {
            // Set before any handler runs, so a call made from a handler is recognised and run
            // inline instead of waiting for its own thread.
            ioThreadId = std::this_thread::get_id();
            io.run();
        });
    running = true;
}

void UnitSimulator::stop()
{
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    if (stopped)
        return;
    stopped = true;
    // Must come before io.stop(), after which a posted close would not run. units() takes a
    // different mutex from the one held here.
    runOnIoThread(
        [this]
        {
            for (auto* unit : units())
                unit->close();
        });
    if (running)
    {
        workGuard.reset();
        io.stop();
        ioThread.join();
        running = false;
    }
}

bool UnitSimulator::runOnIoThread(std::function<void()> work)
{
    // Before start and after stop no handler runs, so the caller may touch the sockets itself.
    if (!running || std::this_thread::get_id() == ioThreadId.load())
    {
        work();
        return true;
    }
    // Shared with the handler, so the promise still exists if the work finishes after the wait
    // below has ended.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    boost::asio::post(io,
                      [work = std::move(work), done]
                      {
                          work();
                          done->set_value();
                      });
    return finished.wait_for(IoCallLimit) == std::future_status::ready;
}
