#pragma once

#include <cstdint>
#include <exception>

namespace aComms
{

// The library's whole error vocabulary. Several codes belong to transports this
// program does not ship (buffered, serial, registry); their values stay fixed.
enum GenericCommsErrorCode : int32_t
{
    UnknownError = 0,
    NoError = 1,
    ReadBufferedWhenBufferingOff = 2,
    ReadUnbufferedWhenBufferingOn = 3,
    WriteBufferedWhenBufferingOff = 4,
    WriteUnbufferedWhenBufferingOn = 5,
    RegistryAccessError = 6,
    UnimplmentedCommand = 7,
    NotSupported = 8,
    LinkAlreadyUsed = 9,
    LinkNotOpened = 10,
    UnknownFileSystemError = 11,
    ReadTimeout = 12,
    WriteTimeout = 13,
    SocketNotOpen = 14,
    SocketResetError = 15,
    SocketClosedError = 16,
    LinkReadAborted = 17,
    WrongTagIdent = 18,
    SerialPackingError = 19,
    SerialPackingCheckSumFailed = 20,
    DataTooLargeError = 21,
    WrongSizedData = 22,
    DataError = 23,
    DataClosingDown = 24,
};

class GenericCommsBaseError : public std::exception
{
public:
    explicit GenericCommsBaseError(GenericCommsErrorCode errorCode) noexcept : code(errorCode) {}
    ~GenericCommsBaseError() override;

    // Text of the code; values outside the table read as "Unknown Error".
    const char* what() const noexcept override;

    GenericCommsErrorCode code;
};

} // namespace aComms
