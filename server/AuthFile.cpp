/*
 * Reads an auth file, replaces the credential of one role in its text, and writes the text back.
 * withCredential works on text alone, while read and save do the file access; since read gives an
 * empty text for a missing file, the same three steps also create one. save does not write into
 * the old file: it fills a temporary one and renames that over it, so a failed write leaves the
 * old content in place.
 */
#include "server/AuthFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace AuthFile
{
namespace
{
std::string_view trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Compares what stands before the first colon, so a commented line such as "# operator: x" does
// not match and withCredential keeps it.
bool lineOfRole(std::string_view line, Role role)
{
    const std::string_view text = trimmed(line);
    const auto colon = text.find(':');
    return colon != std::string_view::npos && trimmed(text.substr(0, colon)) == roleName(role);
}

// Reads errno, so it must run right after the failed call, before a close can change it.
std::string failure(const std::filesystem::path& file, const char* what)
{
    return std::string("cannot ") + what + " the auth file " + file.string() + ": " + std::strerror(errno);
}
} // namespace

std::string withCredential(std::string_view text, Role role, const std::string& secret)
{
    const std::string line = std::string(roleName(role)) + ": " + secret + "\n";
    std::string out;
    bool placed = false;
    while (!text.empty())
    {
        const auto newline = text.find('\n');
        const std::string_view current = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        if (lineOfRole(current, role))
        {
            // The first line of the role is replaced where it stands and later ones are dropped,
            // so the result has exactly one.
            if (!placed)
                out += line;
            placed = true;
            continue;
        }
        out.append(current.data(), current.size());
        out += '\n';
    }
    if (!placed)
        out += line;
    return out;
}

ValueResult<std::string> read(const std::filesystem::path& file)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The checks below use the
    // open descriptor, so the file checked is the file read.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
    {
        if (errno == ENOENT)
            return ValueResult<std::string>::accepted("");
        return ValueResult<std::string>::refused(failure(file, "read"));
    }
    struct stat info
    {
    };
    std::string text;
    std::optional<std::string> refusal;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        refusal = "the auth file " + file.string() + " is not a regular file";
    else if (static_cast<std::size_t>(info.st_size) > AccessControl::longestAuthFile)
        refusal = "the auth file " + file.string() + " is larger than 64 KiB: not an auth file";
    char buffer[4096];
    while (!refusal)
    {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            refusal = failure(file, "read");
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (refusal)
        return ValueResult<std::string>::refused(*refusal);
    return ValueResult<std::string>::accepted(std::move(text));
}

std::optional<std::string> save(const std::filesystem::path& file, const std::string& text)
{
    // The temporary file goes into the same folder because rename cannot cross file systems.
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    std::string name = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC); // mode 600
    if (fd < 0)
        return failure(file, "write");
    struct stat old
    {
    };
    // Taking over the old owner and group keeps the file readable for that account when root makes
    // the change.
    if (::stat(file.c_str(), &old) == 0 && ::fchown(fd, old.st_uid, old.st_gid) != 0)
    {
        // Not this process's to give: the file becomes the caller's own, which is still private.
    }
    std::size_t written = 0;
    while (written < text.size())
    {
        const ssize_t put = ::write(fd, text.data() + written, text.size() - written);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            break;
        written += static_cast<std::size_t>(put);
    }
    std::optional<std::string> why;
    // The data must reach the disk before the rename, or a crash could leave the file's name on
    // incomplete content.
    if (written != text.size() || ::fsync(fd) != 0)
        why = failure(file, "write");
    if (::close(fd) != 0 && !why)
        why = failure(file, "write");
    if (!why && ::rename(name.c_str(), file.c_str()) != 0)
        why = failure(file, "replace");
    if (why)
        ::unlink(name.c_str());
    return why;
}
} // namespace AuthFile
