#pragma once

#include <lo/lo_osc_types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Decodes OSC datagrams (a message or a bundle of them) with liblo and hands every message to a
// handler. The bridge owns its UDP socket itself (liblo 0.31 cannot bind one address), so liblo
// gets the received bytes through a decoding-only server on a private, unlinked local socket that
// nothing ever reads. Bundles are handled at once, whatever their time tag.
class OscPacketDecoder
{
public:
    using MessageHandler = std::function<void(const char* path, const char* types, lo_arg** argv, int argc)>;

    // Throws std::runtime_error when liblo cannot create its server.
    OscPacketDecoder();
    ~OscPacketDecoder();
    OscPacketDecoder(const OscPacketDecoder&) = delete;
    OscPacketDecoder& operator=(const OscPacketDecoder&) = delete;

    // Decodes in place (liblo swaps byte order inside the buffer). False, with liblo's reason, for
    // a packet that is not valid OSC; messages before the fault of a bundle may have been handled.
    bool decode(uint8_t* data, std::size_t size, const MessageHandler& handler, std::string& error);

private:
    static int onMessage(const char* path, const char* types, lo_arg** argv, int argc, void* message,
                         void* userData);
    static void onError(int number, const char* message, const char* where);

    void* server = nullptr; // lo_server
    const MessageHandler* currentHandler = nullptr;
};
