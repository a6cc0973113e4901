/*
 * Reads a whole file into memory after checking its type, mode and size. Each check that fails
 * ends in a refusal whose message names the file, and nothing is read before all of them have
 * passed.
 */
#include "server/PrivateFile.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <sys/stat.h>

namespace PrivateFile
{
ValueResult<std::string> read(const std::filesystem::path& file, const std::string& what)
{
    using Result = ValueResult<std::string>;
    struct stat info
    {
    };
    // stat() follows symbolic links, so the checks below judge the target and not the link.
    if (::stat(file.c_str(), &info) != 0)
        return Result::refused("cannot read " + what + " " + file.string() + ": " + std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        return Result::refused(what + " " + file.string() + " is not a file");
    // Any permission bit for the group or others refuses the file: 640 is refused, while 600 and
    // 400 pass.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return Result::refused(what + " " + file.string() +
                               " can be read by others; make it private (chmod 600)");
    if (static_cast<std::size_t>(info.st_size) > maxBytes)
        return Result::refused(what + " " + file.string() + " is larger than " +
                               std::to_string(maxBytes / 1024) + " KiB");
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return Result::refused("cannot read " + what + " " + file.string());
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return Result::accepted(std::move(text));
}
} // namespace PrivateFile
