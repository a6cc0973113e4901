#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace aComms
{

// A connection-oriented byte stream with blocking calls. Failures of transfers are
// reported by exceptions; a transport disconnects itself before raising.
class GenericComms
{
public:
    GenericComms() = default;
    GenericComms(const GenericComms&) = delete;
    GenericComms& operator=(const GenericComms&) = delete;
    virtual ~GenericComms() = default;

    // Starts attaching to the peer; true only if the link is already up on return.
    // The low 16 bits of port are used.
    virtual bool connect(int port, std::string address) = 0;
    virtual void disconnect() = 0;
    // Blocks until exactly length bytes have moved; returns length.
    virtual int32_t read(uint8_t* buffer, int32_t length) = 0;
    virtual int32_t write(const uint8_t* buffer, int32_t length) = 0;
    virtual void flush() = 0;

protected:
    std::string tag = "SocketComms";
    std::recursive_mutex writeMutex;
    std::recursive_mutex readMutex;
    std::recursive_mutex connectionMutex;
    std::atomic<bool> attached{false};
    std::string address;
    uint16_t port = 0xFFFF;
};

} // namespace aComms
