// Feeds arbitrary input through the OSC bridge's message handling: liblo decodes it, the address
// space maps every decoded message onto three units, and the result must be something the bridge
// can apply safely.
//
// Input: one mode byte, then
//  - even mode: one datagram as it would arrive on the bridge's socket (message or bundle);
//  - odd mode: an address, NUL, a type string, NUL, then the argument bytes, from which a message
//    with exactly those types is built (so every type and value reaches the dispatch, also those a
//    real sender rarely makes).

#include "cli/osc/OscAddressSpace.h"
#include "cli/osc/OscPacketDecoder.h"

#include <lo/lo.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{
void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

const std::vector<OscUnitView>& units()
{
    static const std::vector<OscUnitView> list = {
        {{"Stage-Left", "127.77.0.1", "02007f4d0001", "02007F4D0001"}, 24},
        {{"Stage_Right", "127.77.0.2", "02007f4d0002", "02007F4D0002"}, 24},
        {{"Booth", "127.77.0.3", "02007f4d0003", "02007F4D0003"}, 16}};
    return list;
}

const std::vector<std::string>& groups()
{
    static const std::vector<std::string> list = {"Subs", "Front Fills"};
    return list;
}

void checkDispatch(const char* path, const char* types, lo_arg** argv, int argc)
{
    const OscDispatch result = OscAddressSpace::dispatch(units(), path, types, argv, argc, &groups());
    for (const auto& action : result.actions)
    {
        switch (action.kind)
        {
        case OscAction::Kind::Mute:
        {
            require(action.unit < units().size());
            const int channels = units()[action.unit].channelCount;
            require(action.channelMask != 0);
            require((action.channelMask >> channels) == 0); // never a channel the unit lacks
            require(argc == 1);
            break;
        }
        case OscAction::Kind::Attenuation:
            require(action.unit < units().size());
            require(argc == 1);
            break;
        case OscAction::Kind::Identify:
        case OscAction::Kind::Refresh:
            require(action.unit < units().size());
            require(argc <= 1);
            break;
        case OscAction::Kind::Scan:
        case OscAction::Kind::ListUnits:
            require(argc <= 1);
            break;
        case OscAction::Kind::SnapshotRecall:
            require(argc == 1 && (types[0] == LO_STRING || types[0] == LO_SYMBOL));
            break;
        case OscAction::Kind::GroupMute:
        case OscAction::Kind::GroupAttenuation:
            require(argc == 1);
            require(std::find(groups().begin(), groups().end(), action.name) != groups().end());
            break;
        }
    }
    if (path == nullptr || path[0] != '/')
        require(result.actions.empty());
}

std::string takeText(const uint8_t*& data, std::size_t& size)
{
    std::string text;
    while (size > 0 && *data != 0)
    {
        text.push_back(static_cast<char>(*data));
        ++data;
        --size;
    }
    if (size > 0)
    {
        ++data;
        --size;
    }
    return text;
}
// Reads a value of type T from the input; false when the input ran out.
template <typename T> bool take(T& out, const uint8_t*& data, std::size_t& size)
{
    if (size < sizeof out)
        return false;
    std::memcpy(&out, data, sizeof out);
    data += sizeof out;
    size -= sizeof out;
    return true;
}

// Appends one argument of the given type from the input; false when the input ran out.
bool addArgument(lo_message message, char type, const uint8_t*& data, std::size_t& size)
{
    int32_t i = 0;
    int64_t h = 0;
    float f = 0;
    double d = 0;
    char c = 0;
    switch (type)
    {
    case LO_INT32:
        return take(i, data, size) && lo_message_add_int32(message, i) == 0;
    case LO_INT64:
        return take(h, data, size) && lo_message_add_int64(message, h) == 0;
    case LO_FLOAT:
        return take(f, data, size) && lo_message_add_float(message, f) == 0;
    case LO_DOUBLE:
        return take(d, data, size) && lo_message_add_double(message, d) == 0;
    case LO_CHAR:
        return take(c, data, size) && lo_message_add_char(message, c) == 0;
    case LO_TRUE:
        return lo_message_add_true(message) == 0;
    case LO_FALSE:
        return lo_message_add_false(message) == 0;
    case LO_NIL:
        return lo_message_add_nil(message) == 0;
    case LO_INFINITUM:
        return lo_message_add_infinitum(message) == 0;
    case LO_STRING:
        return lo_message_add_string(message, takeText(data, size).c_str()) == 0;
    case LO_SYMBOL:
        return lo_message_add_symbol(message, takeText(data, size).c_str()) == 0;
    default:
        return false;
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;

    if ((mode & 1) == 0)
    {
        static OscPacketDecoder decoder;
        std::vector<uint8_t> datagram(data, data + size); // liblo decodes in place
        std::string error;
        decoder.decode(datagram.data(), datagram.size(), checkDispatch, error);
        return 0;
    }

    const std::string path = takeText(data, size);
    const std::string types = takeText(data, size);
    lo_message message = lo_message_new();
    for (char type : types)
        if (!addArgument(message, type, data, size))
            break;
    checkDispatch(path.c_str(), lo_message_get_types(message), lo_message_get_argv(message),
                  lo_message_get_argc(message));
    lo_message_free(message);
    return 0;
}
