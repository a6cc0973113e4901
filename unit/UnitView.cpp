#include "unit/UnitView.h"

UnitKey UnitKey::of(const FoundUnit& unit)
{
    return UnitKey{static_cast<VornDeviceTypes>(unit.record.deviceType()), unit.record.macText()};
}

std::string UnitView::label() const
{
    return name() + " (" + found.address + ")";
}
