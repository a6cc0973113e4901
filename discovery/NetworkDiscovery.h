#pragma once

#include "discovery/InterfaceSource.h"
#include "protocol/UnitRecord.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// Finds the units on the /24 blocks of the machine's own IPv4 addresses and sends them the
// discovery-service commands (rename, identify). One object serves every scan and command
// for the life of the main panel; it owns the io_context that all its transports use.
class NetworkDiscovery
{
public:
    static constexpr uint32_t defaultTimeoutMs = 2500;

    // timeoutMs bounds both the connection wait and the reply of every probe and command.
    explicit NetworkDiscovery(InterfaceSource interfaces = systemInterfaceSource(),
                              uint32_t timeoutMs = defaultTimeoutMs);
    // Lets a running scan finish its current pass (no further pass), then stops the io thread.
    virtual ~NetworkDiscovery();
    NetworkDiscovery(const NetworkDiscovery&) = delete;
    NetworkDiscovery& operator=(const NetworkDiscovery&) = delete;

    // Does nothing while a scan runs. The callback runs on the scan thread once the object
    // is idle again; it must not block or start a scan itself. Returns whether a scan started: when
    // its thread cannot be made the failure is logged, the object stays idle and the callback is
    // dropped.
    bool startScan(std::function<void()> onComplete);
    bool isScanComplete() const { return scanComplete.load(); }

    // Units answered in the current (or last) scan, in order of first answer, one per MAC.
    std::vector<UnitRecord> getUnits() const;

    // Blocking commands for the message thread; failures change nothing and are silent.
    void setUserName(std::string ip, std::string name, int deviceType);
    void Identify(std::string ip, int deviceType);

    // Probes one address; on a 123-byte reply merges it and sets `answered`. The record keeps
    // the address that answered, whatever address it reports for itself.
    void discoverDevice(std::string ip, std::atomic<bool>& answered);
    // Inserts the record, or replaces the one with the same MAC in place.
    void mergeUnit(const UnitRecord& record);

protected:
    // Starts the scan thread; throws like std::thread when the system has no thread to give.
    virtual std::shared_ptr<std::thread> startScanThread(std::function<void()> body);

private:
    void runScan();
    void runPasses();
    void pauseBetweenPasses();

    std::function<void()> completionCallback;
    std::atomic<bool> scanComplete{true};
    uint16_t discoveryPort;
    boost::asio::io_context ioContext;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> ioWork;
    std::shared_ptr<std::thread> ioThread;
    std::shared_ptr<std::thread> scanThread;
    std::vector<UnitRecord> units;
    mutable std::mutex unitsMutex;
    std::vector<std::string> probeAddresses;
    uint32_t passCount = 1;
    uint32_t passDelayMs = 1000;
    // Node-based: running probes hold references to the flags while the map grows.
    std::unordered_map<std::string, std::atomic<bool>> answeredAddresses;
    std::atomic<bool> stopRequested{false};
    uint32_t timeoutMs;
    InterfaceSource interfaceSource;
};
