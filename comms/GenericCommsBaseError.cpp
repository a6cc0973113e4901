/*
 * Gives each error code its text by using the code as an index into a table. The order of the
 * texts must therefore follow the enum's values: an entry inserted in the middle would shift the
 * texts of all later codes.
 */
#include "comms/GenericCommsBaseError.h"

#include <array>

namespace aComms
{

namespace
{
// Texts are part of the library's interface and kept exactly, spelling included.
constexpr std::array<const char*, 25> errorTexts{
    "Unknown Error",
    "No Error",
    "Read: Using Bufferred Fucntion when buffering off",
    "Read: Using None Bufferred Fucntion when buffering on",
    "Write: Using Bufferred Fucntion when buffering off",
    "Write: Using None Bufferred Fucntion when buffering on",
    "RegistryAccessError",
    "UnimplmentedCommand",
    "NotSupported",
    "LinkAlreadyUsed",
    "LinkNotOpened",
    "UnknownFileSystemError",
    "ReadTimeout",
    "WriteTimeout",
    "SocketNotOpen",
    "SocketResetError",
    "SocketClosedError",
    "LinkReadAborted",
    "WrongTagIdent",
    "SerialPackingError",
    "SerialPackingCheckSumFailed",
    "DataTooLargeError",
    "WrongSizedData",
    "DataError",
    "DataClosingDown",
};
} // namespace

GenericCommsBaseError::~GenericCommsBaseError() = default;

const char* GenericCommsBaseError::what() const noexcept
{
    // The unsigned cast lets one comparison cover both ends: -1 becomes 4294967295, fails the test
    // and reads as "Unknown Error". The texts are literals, so the returned pointer outlives the
    // exception.
    const auto index = static_cast<uint32_t>(code);
    return index < errorTexts.size() ? errorTexts[index] : errorTexts[UnknownError];
}

} // namespace aComms
