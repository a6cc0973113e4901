/*
 * Turns the bytes of a received packet into handler calls by feeding them to a liblo server that
 * serves purely as a parser. decode() parks the caller's handler in a member, liblo calls
 * onMessage() from within the dispatch, and onMessage() forwards to that handler. Errors take a
 * side path: onError() stores a thread-local text, which the constructor and decode() pick up
 * right after their liblo call.
 */
#include "cli/osc/OscPacketDecoder.h"

#include <lo/lo.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace
{
// liblo's error handler has no user data; decoding is synchronous, so the thread's last error is it.
thread_local std::string lastDecodeError;
} // namespace

OscPacketDecoder::OscPacketDecoder()
{
    // A local socket in a fresh private folder; once liblo holds it, its name is removed again.
    std::string folder = (std::filesystem::temp_directory_path() / "oru-osc-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so from here on folder holds the real
    // name.
    if (mkdtemp(folder.data()) == nullptr)
        throw std::runtime_error("cannot create a folder for the OSC decoder: " +
                                 std::error_code(errno, std::generic_category()).message());
    const std::string socketPath = folder + "/decoder";
    lo_server created = lo_server_new_with_proto(socketPath.c_str(), LO_UNIX, &OscPacketDecoder::onError);
    ::unlink(socketPath.c_str());
    ::rmdir(folder.c_str());
    if (created == nullptr)
        throw std::runtime_error("liblo cannot create its OSC decoder: " + lastDecodeError);
    // With its queue on, liblo would hold back a bundle whose time tag lies in the future, and
    // decode() would return before its messages were handled.
    lo_server_enable_queue(created, 0, 0);
    // The null path and null types match every message. liblo hands `this` back as userData, so
    // the object must stay at its address while the server lives.
    lo_server_add_method(created, nullptr, nullptr, &OscPacketDecoder::onMessage, this);
    server = created;
}

OscPacketDecoder::~OscPacketDecoder()
{
    lo_server_free(static_cast<lo_server>(server));
}

bool OscPacketDecoder::decode(uint8_t* data, std::size_t size, const MessageHandler& handler,
                              std::string& error)
{
    // A text left by an earlier failure on this thread would make a valid packet count as bad
    // below.
    lastDecodeError.clear();
    currentHandler = &handler;
    const int result = lo_server_dispatch_data(static_cast<lo_server>(server), data, size);
    // The handler belongs to the caller and may be gone after this call, so the pointer is not
    // kept.
    currentHandler = nullptr;
    if (result >= 0 && lastDecodeError.empty())
        return true;
    error = lastDecodeError.empty() ? "not a valid OSC packet" : lastDecodeError;
    return false;
}

int OscPacketDecoder::onMessage(const char* path, const char* types, lo_arg** argv, int argc, void*,
                                void* userData)
{
    auto* self = static_cast<OscPacketDecoder*>(userData);
    if (self->currentHandler != nullptr && *self->currentHandler)
        (*self->currentHandler)(path, types, argv, argc);
    return 0; // handled: liblo offers it to no other method
}

void OscPacketDecoder::onError(int number, const char* message, const char* where)
{
    lastDecodeError =
        std::string(message != nullptr ? message : "error") + " (" + std::to_string(number) + ")";
    if (where != nullptr && *where != '\0')
        lastDecodeError += " at " + std::string(where);
}
