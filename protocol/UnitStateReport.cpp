/*
 * Converts between UnitState packets and a report of mutes and attenuation. A received packet must
 * pass accepts before fromPacket reads its body; outgoing state goes through toBody into a
 * transmit item, to which PacketBuilder adds the header.
 */
#include "protocol/UnitStateReport.h"

#include "protocol/PacketHeader.h"

bool UnitStateReport::accepts(const RawRxPacket& packet, int32_t unitDeviceType)
{
    // The length must match exactly: 37 bytes go on to the header test, 36 or 38 are refused at
    // once.
    if (packet.length != UnitStatePacketSize)
        return false;
    const PacketHeader header = PacketHeader::decodeFrom(packet.data.data());
    return header.magic == PacketMagic && header.bodyLength == UnitStateBodySize &&
           header.messageType == UnitStateMessage && header.deviceType == headerDeviceType(unitDeviceType);
}

std::optional<UnitStateReport> UnitStateReport::fromPacket(const RawRxPacket& packet, int32_t unitDeviceType)
{
    if (!accepts(packet, unitDeviceType))
        return std::nullopt;
    const uint8_t* body = packet.data.data() + HeaderSize;
    UnitStateReport report;
    // Mutes are reduced to true or false here, so a received 7 goes back out through toBody as 1.
    for (std::size_t channel = 0; channel < UnitChannelCount; ++channel)
        report.mutes[channel] = body[channel] != 0;
    report.attenuationCode = body[UnitStateAttenuationOffset];
    return report;
}

std::array<uint8_t, UnitStateBodySize> UnitStateReport::toBody() const
{
    std::array<uint8_t, UnitStateBodySize> body{};
    for (std::size_t channel = 0; channel < UnitChannelCount; ++channel)
        body[channel] = mutes[channel] ? 1 : 0;
    body[UnitStateAttenuationOffset] = attenuationCode;
    return body;
}

OruPacketTxItem UnitStateReport::toTxItem() const
{
    OruPacketTxItem item;
    item.messageType = UnitStateMessage;
    item.body = toBody();
    return item;
}
