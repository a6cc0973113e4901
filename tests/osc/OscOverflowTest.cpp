// The bridge's copy of the units after it fell behind the model: the Overflow that replaces the events
// it missed carries every unit, so a unit found meanwhile answers to OSC at once.
#include "tests/osc/OscTestSupport.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <lo/lo.h>

#include <future>

using namespace osctest;

TEST(OscBridgeOverflow, AUnitFoundWhileTheBridgeWasBehindAnswersToOsc)
{
    UnitSimulator sim;
    SimulatedUnit& known = sim.addUnit(unitAt(testAddress(90, 1), DeviceTypeOru16, "Known"));
    SimulatedUnit& later = sim.addUnit(unitAt(testAddress(90, 2), DeviceTypeOru16, "Later"));
    sim.start();

    // The model and the bridge on io_contexts of their own, so the bridge can be held up alone.
    boost::asio::io_context hubIo;
    auto hubWork = boost::asio::make_work_guard(hubIo);
    std::thread hubThread([&] { hubIo.run(); });
    boost::asio::io_context bridgeIo;
    auto bridgeWork = boost::asio::make_work_guard(bridgeIo);
    std::thread bridgeThread([&] { bridgeIo.run(); });
    UnitHubSettings hubSettings;
    hubSettings.subscriberQueueLimit = 8;
    auto hub = UnitHub::create(hubIo, hubSettings);
    OscBridgeSettings settings;
    settings.port = 0;
    auto bridge = std::make_shared<OscBridge>(bridgeIo, hub, settings, [](const std::string&) {});
    bridge->start({{known.address(), known.record()}});

    const UnitKey knownKey{DeviceTypeOru16, known.macText()};
    auto change = [&](uint8_t code)
    {
        std::promise<ChangeOutcome> outcome;
        hub->change(knownKey, UnitChange::attenuation(code), "test", hubIo.get_executor(),
                    [&outcome](const UnitHub::ChangeResult& result) { outcome.set_value(result.outcome); });
        return outcome.get_future().get();
    };
    const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
    while (change(1) != ChangeOutcome::Applied && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);

    // Held up while the other unit joins and the model makes far more events than the bridge may queue.
    std::promise<void> release;
    boost::asio::post(bridgeIo, [gate = release.get_future().share()] { gate.wait(); });
    hub->applyScan({{later.address(), later.record()}}, false);
    for (uint8_t code = 10; code < 25; ++code)
        ASSERT_EQ(change(code), ChangeOutcome::Applied);
    // Every event of the new unit is made before the bridge reads again: only the Overflow can tell it.
    bool linked = false;
    while (!linked && std::chrono::steady_clock::now() < deadline)
    {
        std::promise<std::vector<UnitView>> units;
        hub->units(hubIo.get_executor(),
                   [&units](const std::vector<UnitView>& views) { units.set_value(views); });
        for (const auto& view : units.get_future().get())
            linked = linked || (view.key.mac == later.macText() && view.connected() && view.reported);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(linked);
    release.set_value();

    lo_address target = lo_address_new("127.0.0.1", std::to_string(bridge->localEndpoint().port()).c_str());
    const std::string address = "/oru/" + OscAddressSpace::macToken(later.macText()) + "/mute/2";
    bool muted = false;
    while (!muted && std::chrono::steady_clock::now() < deadline)
    {
        lo_send(target, address.c_str(), "i", 1); // again until the unit is linked and has reported
        std::this_thread::sleep_for(100ms);
        muted = later.state().mutes[1] != 0;
    }
    lo_address_free(target);
    EXPECT_TRUE(muted) << "the bridge never learnt of the unit found while it was behind";

    std::promise<void> stopped;
    bridge->stop([&] { hub->stop([&] { stopped.set_value(); }); });
    stopped.get_future().wait();
    hubWork.reset();
    bridgeWork.reset();
    hubThread.join();
    bridgeThread.join();
    hub->stopLinks();
    sim.stop();
}
