// The OSC bridge under load. The bridge is the real `oru osc` in a child process, so the CPU time
// and memory measured are the bridge's alone; the simulated units and the OSC client run here.
// Reports:
//  - latency from an OSC message leaving the client to its UnitState bytes reaching the unit
//    (median, p99), one message at a time, at random moments against the link's 10 ms batching;
//  - a burst of --rate messages per second spread over --units units for --seconds seconds, each
//    setting the unit's attenuation to the next step of a per-unit sequence; the model merges what
//    comes faster than one set per unit per 20 ms, so the units' received sequences show whether a
//    set came out of order or the last step was missed; with the bridge's CPU and memory.
//
//   oru_osc_bench [--units 16] [--rate 1000] [--seconds 10] [--samples 300]
//
// Units live on 127.78.0.1 and up; the bridge listens on 127.0.0.1.
#include "bench/Percentile.h"
#include "protocol/MessageCatalogue.h"
#include "tools/oru-unit-sim/UnitSimulator.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <lo/lo.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace
{
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using boost::asio::ip::udp;

struct Options
{
    int units = 16;
    int rate = 1000;
    int seconds = 10;
    int samples = 300;
};

std::string unitAddress(int index)
{
    return "127.78.0." + std::to_string(index + 1);
}

udp::endpoint loopback(uint16_t port)
{
    return {boost::asio::ip::make_address_v4("127.0.0.1"), port};
}

std::vector<uint8_t> encode(const std::string& path, float value)
{
    lo_message message = lo_message_new();
    lo_message_add_float(message, value);
    std::size_t length = 0;
    void* bytes = lo_message_serialise(message, path.c_str(), nullptr, &length);
    std::vector<uint8_t> datagram(static_cast<uint8_t*>(bytes), static_cast<uint8_t*>(bytes) + length);
    std::free(bytes);
    lo_message_free(message);
    return datagram;
}

struct ProcessSample
{
    double cpuSeconds = 0;
    long rssKb = 0;
    long peakRssKb = 0;
};

ProcessSample sampleProcess(pid_t pid)
{
    ProcessSample sample;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close != std::string::npos)
    {
        std::istringstream fields(text.substr(close + 2));
        std::vector<std::string> values;
        std::string value;
        while (fields >> value)
            values.push_back(value);
        if (values.size() > 12) // fields 14 and 15 of the file: utime, stime
            sample.cpuSeconds =
                (std::stod(values[11]) + std::stod(values[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("VmRSS:", 0) == 0)
            sample.rssKb = std::stol(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0)
            sample.peakRssKb = std::stol(line.substr(6));
    }
    return sample;
}

// What the units received: per unit, the attenuation codes of every UnitState set, with the time
// each arrived.
class Arrivals
{
public:
    void record(const std::string& address, uint8_t code)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto& unit = perUnit[address];
        unit.push_back({code, Clock::now()});
        changed.notify_all();
    }
    std::size_t count(const std::string& address)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return perUnit[address].size();
    }
    bool waitForCount(const std::string& address, std::size_t wanted, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return perUnit[address].size() >= wanted; });
    }
    Clock::time_point at(const std::string& address, std::size_t index)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return perUnit[address].at(index).second;
    }
    std::vector<uint8_t> codes(const std::string& address)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<uint8_t> out;
        for (const auto& [code, when] : perUnit[address])
            out.push_back(code);
        return out;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        perUnit.clear();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::vector<std::pair<uint8_t, Clock::time_point>>> perUnit;
};

bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string name = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (name == "--units" && value >= 1 && value <= 250)
            options.units = value;
        else if (name == "--rate" && value >= 1)
            options.rate = value;
        else if (name == "--seconds" && value >= 1)
            options.seconds = value;
        else if (name == "--samples" && value >= 1)
            options.samples = value;
        else
            return false;
    }
    return argc % 2 == 1;
}
} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options))
    {
        std::fprintf(stderr, "usage: oru_osc_bench [--units N] [--rate N] [--seconds N] [--samples N]\n");
        return 2;
    }

    Arrivals arrivals;
    UnitSimulator simulator;
    simulator.eventLog().setKeeping(false);
    simulator.eventLog().setSink(
        [&](const SimEvent& event)
        {
            if (event.isMessage(SimEvent::Control, UnitStateMessage) && event.attenuation)
                arrivals.record(event.address, static_cast<uint8_t>(*event.attenuation));
        });
    std::vector<std::string> addresses;
    for (int i = 0; i < options.units; ++i)
    {
        SimUnitConfig config;
        config.address = unitAddress(i);
        config.deviceType = i % 2 == 0 ? DeviceTypeOru24 : DeviceTypeOru16;
        config.name = "Bench-" + std::to_string(i + 1);
        simulator.addUnit(config);
        addresses.push_back(config.address);
    }
    simulator.start();

    boost::asio::io_context io;
    udp::socket client(io, loopback(0));
    udp::socket feedback(io, loopback(0));
    boost::asio::ip::udp::socket portProbe(io, loopback(0));
    const uint16_t bridgePort = portProbe.local_endpoint().port();
    portProbe.close();

    std::vector<std::string> childArguments = {
        ORU_PATH,     "osc",
        "--port",     std::to_string(bridgePort),
        "--feedback", "127.0.0.1:" + std::to_string(feedback.local_endpoint().port()),
        "--"};
    childArguments.insert(childArguments.end(), addresses.begin(), addresses.end());
    std::vector<char*> childArgv;
    for (auto& argument : childArguments)
        childArgv.push_back(argument.data());
    childArgv.push_back(nullptr);
    pid_t child = -1;
    // The bridge scans only the benchmark's own targets, never this machine's networks.
    setenv("ORU_NO_LOCAL_NETWORKS", "1", 1);
    if (posix_spawn(&child, ORU_PATH, nullptr, nullptr, childArgv.data(), environ) != 0)
    {
        std::fprintf(stderr, "cannot start the bridge\n");
        return 1;
    }

    // Ready when every unit's first report has been mirrored: one attenuation feedback per unit.
    std::set<std::string> ready;
    feedback.set_option(boost::asio::socket_base::receive_buffer_size(4 << 20)); // every unit reports at once
    feedback.non_blocking(true);
    const auto readyDeadline = Clock::now() + 30s;
    while (ready.size() < addresses.size() && Clock::now() < readyDeadline)
    {
        std::array<uint8_t, 2048> buffer{};
        udp::endpoint from;
        boost::system::error_code error;
        const std::size_t got = feedback.receive_from(boost::asio::buffer(buffer), from, 0, error);
        if (error)
        {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        const char* path = lo_get_path(buffer.data(), static_cast<ssize_t>(got));
        const std::string text = path != nullptr ? path : "";
        if (text.size() > 12 && text.compare(text.size() - 12, 12, "/attenuation") == 0)
            ready.insert(text);
    }
    if (ready.size() < addresses.size())
    {
        std::fprintf(stderr, "only %zu of %zu units came up\n", ready.size(), addresses.size());
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
        return 1;
    }
    const ProcessSample idle = sampleProcess(child);
    std::printf("units              %d (16- and 24-channel alternately), bridge pid %d, RSS idle %ld kB\n",
                options.units, static_cast<int>(child), idle.rssKb);

    // 1. Latency, one message at a time on the first unit.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pause(15, 35);
    std::vector<double> latenciesMs;
    const std::string first = addresses[0];
    const std::string latencyPath = "/oru/" + first + "/attenuation";
    for (int sample = 0; sample < options.samples; ++sample)
    {
        const std::size_t before = arrivals.count(first);
        const uint8_t code = static_cast<uint8_t>(sample % 200 + 1);
        const auto datagram = encode(latencyPath, -0.5f * code);
        const auto sent = Clock::now();
        client.send_to(boost::asio::buffer(datagram), loopback(bridgePort));
        if (!arrivals.waitForCount(first, before + 1, 2000ms))
        {
            std::fprintf(stderr, "message %d never reached the unit\n", sample);
            continue;
        }
        latenciesMs.push_back(
            std::chrono::duration<double, std::milli>(arrivals.at(first, before) - sent).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    }
    std::printf(
        "latency            %zu samples: median %.2f ms, p99 %.2f ms, max %.2f ms (target p99 <= 12 ms)\n",
        latenciesMs.size(), percentile(latenciesMs, 0.5), percentile(latenciesMs, 0.99),
        percentile(latenciesMs, 1.0));

    // 2. Burst: rate messages per second, round-robin over the units.
    arrivals.clear();
    const long total = static_cast<long>(options.rate) * options.seconds;
    std::vector<std::vector<uint8_t>> sentCodes(addresses.size());
    std::vector<std::string> paths;
    for (const auto& address : addresses)
        paths.push_back("/oru/" + address + "/attenuation");
    const ProcessSample before = sampleProcess(child);
    const auto start = Clock::now();
    const auto period = std::chrono::duration<double>(1.0 / options.rate);
    for (long i = 0; i < total; ++i)
    {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(period * static_cast<double>(i));
        std::this_thread::sleep_until(due);
        const std::size_t unit = static_cast<std::size_t>(i) % addresses.size();
        const uint8_t code = static_cast<uint8_t>(sentCodes[unit].size() % 256);
        sentCodes[unit].push_back(code);
        const auto datagram = encode(paths[unit], -0.5f * code);
        client.send_to(boost::asio::buffer(datagram), loopback(bridgePort));
    }
    const auto sendEnd = Clock::now();
    // Let the last sets arrive.
    std::this_thread::sleep_for(500ms);
    const ProcessSample after = sampleProcess(child);
    const double wall = std::chrono::duration<double>(sendEnd - start).count();

    // Messages that come faster than one set per unit per 20 ms share a set: a unit receives a part of
    // the sequence, in order, ending with the last code sent. Nothing else may arrive.
    long merged = 0, reordered = 0, wrongEnd = 0;
    for (std::size_t unit = 0; unit < addresses.size(); ++unit)
    {
        const auto received = arrivals.codes(addresses[unit]);
        const auto& sent = sentCodes[unit];
        std::size_t at = 0;
        for (const uint8_t code : received)
        {
            while (at < sent.size() && sent[at] != code)
                ++at;
            if (at == sent.size())
                ++reordered;
            else
                ++at;
        }
        merged += static_cast<long>(sent.size()) - static_cast<long>(received.size());
        if (!sent.empty() && (received.empty() || received.back() != sent.back()))
            ++wrongEnd;
    }
    std::printf("burst              %ld messages in %.2f s (%.0f/s) over %zu units\n", total, wall,
                static_cast<double>(total) / wall, addresses.size());
    std::printf("  merged into sets %ld (sent with a later message of the same unit)\n"
                "  out of order     %ld (a set that is not a later step of the sent sequence)\n"
                "  last step missed %ld units\n",
                merged, reordered, wrongEnd);
    std::printf("  bridge CPU       %.2f s in %.2f s (%.1f %% of one core)\n",
                after.cpuSeconds - before.cpuSeconds, wall,
                100.0 * (after.cpuSeconds - before.cpuSeconds) / wall);
    std::printf("  bridge RSS       %ld kB now, %ld kB peak\n", after.rssKb, after.peakRssKb);

    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    simulator.stop();
    return reordered == 0 && wrongEnd == 0 ? 0 : 1;
}
