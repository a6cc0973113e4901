#pragma once

#include "comms/GenericComms.h"

namespace aComms
{

// Base of transports that hand every read and write straight to the link.
class GenericCommsUnbuffered : public GenericComms
{
public:
    // Nothing is held back, so there is nothing to flush.
    void flush() override {}
};

} // namespace aComms
