// stop() in every state of a link: quick, final, repeatable, and nothing left pending afterwards.
#include "tests/link/LinkTestSupport.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>
#include <memory>

using namespace linktest;

namespace
{
enum class State
{
    Created,
    Waiting,
    WaitingAfterBrokenConnection, // the unit took the connection and broke it before any answer
    Connecting,
    Linked,
    Connected
};

struct StopCase
{
    const char* name;
    const char* address;
    State state;
};
} // namespace

TEST(LinkStop, StopsQuicklyAndForGoodInEveryState)
{
    const StopCase cases[] = {
        {"created, never started", "127.0.64.1", State::Created},
        {"waiting to reconnect", "127.0.64.2", State::Waiting},
        {"waiting after a connection broken before its first answer", "127.0.64.6",
         State::WaitingAfterBrokenConnection},
        {"connect pending", "127.0.64.3", State::Connecting},
        {"linked, heartbeat unanswered", "127.0.64.4", State::Linked},
        {"connected", "127.0.64.5", State::Connected},
    };
    for (const StopCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        LinkRecorder recorder;
        SimFaults faults;
        faults.controlRefusal = c.state == State::Waiting ? SimRefusal::NotListening : SimRefusal::None;
        faults.noHeartbeatReply = c.state == State::Linked;
        faults.garbageOnConnect = c.state == State::WaitingAfterBrokenConnection;
        std::unique_ptr<SimulatedUnitFixture> sim;
        std::unique_ptr<SilentListener> silent;
        if (c.state == State::Connecting)
            silent = std::make_unique<SilentListener>(c.address, ControlPortOru24);
        else
            sim = std::make_unique<SimulatedUnitFixture>(c.address, DeviceTypeOru24, faults);

        // Long waits, so that the link is surely still in the state when stop comes.
        LinkTimings timings = fastTimings();
        timings.connectTimeout = 5s;
        timings.fastReconnectDelay = 5s;
        timings.heartbeatReplyTimeout = 5s;
        LinkHarness harness;
        const std::string macText = sim ? sim->unit->macText() : "02:00:7f:00:40:03";
        auto link = harness.makeLink(c.address, DeviceTypeOru24, macText, timings, recorder);
        if (c.state != State::Created)
            link->start();

        switch (c.state)
        {
        case State::Waiting:
            ASSERT_TRUE(recorder.waitFor([](const auto& r) { return r.count(false) == 1; }));
            break;
        case State::WaitingAfterBrokenConnection:
            ASSERT_TRUE(recorder.waitFor([](const auto& r) { return !r.diagnostics.empty(); }));
            break;
        case State::Connecting:
            std::this_thread::sleep_for(200ms); // the connect is pending for the next 5 s
            break;
        case State::Linked:
            ASSERT_TRUE(sim->waitForNthMessage(HeartbeatMessage, 1));
            break;
        case State::Connected:
            ASSERT_TRUE(recorder.waitFor([](const auto& r) { return r.count(true) == 1; }));
            break;
        case State::Created:
            break;
        }
        const std::size_t connectsBefore = sim ? sim->count(SimEvent::Connect) : 0;
        const std::size_t reportsBefore = recorder.snapshot().states.size();

        auto began = Clock::now();
        link->stop();
        EXPECT_LT(secondsBetween(began, Clock::now()), 1.0);
        began = Clock::now();
        link->stop();
        EXPECT_LT(secondsBetween(began, Clock::now()), 0.05) << "second stop returns at once";
        EXPECT_FALSE(link->isRunning());
        EXPECT_FALSE(link->isConnected());
        EXPECT_FALSE(link->isLinkActive());

        // Every timer was cancelled and every operation ended: nothing holds the link any more.
        std::weak_ptr<CommunicationThread> weak = link;
        link.reset();
        EXPECT_TRUE(eventually([&] { return weak.expired(); }, 2s));

        if (sim && (c.state == State::Linked || c.state == State::Connected))
        {
            EXPECT_TRUE(sim->waitForNth(SimEvent::Disconnect, 1));
        }
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(recorder.snapshot().states.size(), reportsBefore) << "no report after stop";
        if (sim)
        {
            EXPECT_EQ(sim->count(SimEvent::Connect), connectsBefore) << "no connect after stop";
        }
    }
}

// An io thread that replaces a link must not wait for it: stopWithoutWaiting returns at once even while
// the link's only worker is held up, and the connection closes as soon as the worker is free again.
TEST(LinkStop, WithoutWaitingReturnsAtOnceWhileTheWorkerIsBusy)
{
    LinkRecorder recorder;
    SimulatedUnitFixture sim("127.0.64.7");
    LinkHarness harness(1);
    auto link =
        harness.startLink("127.0.64.7", DeviceTypeOru24, sim.unit->macText(), fastTimings(), recorder);
    ASSERT_TRUE(recorder.waitFor([](const auto& r) { return r.count(true) == 1; }));

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    boost::asio::post(harness.context(), [released] { released.wait(); });

    const auto began = Clock::now();
    link->stopWithoutWaiting();
    EXPECT_LT(secondsBetween(began, Clock::now()), 0.05);
    EXPECT_FALSE(link->isRunning());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sim.count(SimEvent::Disconnect), 0u) << "the busy worker has not closed it yet";
    release.set_value();
    EXPECT_TRUE(sim.waitForNth(SimEvent::Disconnect, 1));
}
