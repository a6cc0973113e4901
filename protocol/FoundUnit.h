#pragma once

#include "protocol/UnitRecord.h"

#include <string>

// A unit as a scan found it. The address that answered the probe is the one to use for every later
// connection; the record's own address may differ (a unit behind NAT, a stale configuration).
struct FoundUnit
{
    std::string address;
    UnitRecord record;

    bool reportedAddressDiffers() const { return record.ipText() != address; }
};
