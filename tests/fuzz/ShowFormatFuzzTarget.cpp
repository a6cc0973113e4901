// Feeds arbitrary text through the show file's reader, the form people edit by hand. A file is
// either refused with a message that names the file, or accepted as a show that passes the rules,
// is written back, and reads back to the very same text (a save never changes what the next start
// reads, and never writes a file the reader then refuses).
//
// Input: the whole file.

#include "show/ShowFormat.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace
{
void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

const std::string fileName = "show.json";
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto read = ShowFormat::parse(text, fileName);
    if (!read)
    {
        require(read.error().compare(0, fileName.size() + 1, fileName + ":") == 0);
        return 0;
    }
    require(!ShowFormat::validate(read.value()));

    const std::string written = ShowFormat::serialize(read.value());
    const auto again = ShowFormat::parse(written, fileName);
    require(again.ok());
    require(ShowFormat::serialize(again.value()) == written);
    require(again.value().extra == read.value().extra);
    return 0;
}
