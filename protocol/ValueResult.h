#pragma once

#include <optional>
#include <string>
#include <utility>

// A value that a user gave, checked: either the value or the reason it was refused, in words a user
// can act on. Each front end turns a refusal into its own form (an exit code, a log line, an HTTP
// status).
template <typename T> class ValueResult
{
public:
    static ValueResult accepted(T value)
    {
        ValueResult result;
        result.checked = std::move(value);
        return result;
    }
    static ValueResult refused(const std::string& reason)
    {
        ValueResult result;
        result.why = reason;
        return result;
    }

    bool ok() const { return checked.has_value(); }
    explicit operator bool() const { return ok(); }
    const T& value() const { return *checked; }
    const std::string& error() const { return why; }

private:
    std::optional<T> checked;
    std::string why;
};
