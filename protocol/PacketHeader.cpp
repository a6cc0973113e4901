/*
 * Converts the packet header between its struct and 12 wire bytes, at offsets 0, 4, 8 and 10 in
 * both directions, so encodeTo and decodeFrom must change together.
 */
#include "protocol/PacketHeader.h"

#include "protocol/LittleEndian.h"

void PacketHeader::encodeTo(uint8_t* out12) const
{
    writeU32Le(out12, bodyLength);
    writeU32Le(out12 + 4, magic);
    writeU16Le(out12 + 8, messageType);
    writeU16Le(out12 + 10, deviceType);
}

// Checks nothing: a wrong magic is returned as read, and a caller such as UnitStateReport::accepts
// tests it.
PacketHeader PacketHeader::decodeFrom(const uint8_t* in12)
{
    PacketHeader header;
    header.bodyLength = readU32Le(in12);
    header.magic = readU32Le(in12 + 4);
    header.messageType = readU16Le(in12 + 8);
    header.deviceType = readU16Le(in12 + 10);
    return header;
}

bool PacketHeader::operator==(const PacketHeader& other) const
{
    return bodyLength == other.bodyLength && magic == other.magic && messageType == other.messageType &&
           deviceType == other.deviceType;
}
