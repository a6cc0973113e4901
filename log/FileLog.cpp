#include "log/FileLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <random>

namespace
{
namespace fs = std::filesystem;

const std::string lineEnd = "\r\n";

// What a juce::String made from these 8-bit characters writes to a file.
std::string latin1AsUtf8(const char* text)
{
    std::string utf8;
    for (const char* at = text; at != nullptr && *at != 0; ++at)
    {
        const auto byte = static_cast<unsigned char>(*at);
        if (byte < 0x80)
        {
            utf8.push_back(static_cast<char>(byte));
            continue;
        }
        utf8.push_back(static_cast<char>(0xC0 | (byte >> 6)));
        utf8.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
    return utf8;
}

std::tm localTime(std::chrono::system_clock::time_point when)
{
    const auto seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}

// Closes a descriptor at the end of its scope.
struct ClosedAtEnd
{
    int fd;
    ~ClosedAtEnd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0)
    {
        const auto written = ::write(fd, data, size);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// A new file beside `file`, named "<stem>_temp<hex><extension>" as JUCE's TemporaryFile names it; -1 when
// none can be made.
int createTemporaryBeside(const fs::path& file, fs::path& temporary)
{
    std::minstd_rand random(
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        static_cast<unsigned>(::getpid()));
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        std::array<char, 16> hex{};
        std::snprintf(hex.data(), hex.size(), "%x", static_cast<unsigned>(random()));
        temporary =
            file.parent_path() / (file.stem().string() + "_temp" + hex.data() + file.extension().string());
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Copies `in` from its first line break at or after `from` (the break included) to its end. False when
// there is no break before the end or a NUL byte comes first: JUCE's reader takes both for the end, and
// leaves the file whole.
bool copyFromLineBreak(int in, int out, off_t from)
{
    if (::lseek(in, from, SEEK_SET) < 0)
        return false;
    std::array<char, std::size_t{64} * 1024> buffer{};
    bool breakFound = false;
    for (;;)
    {
        const auto got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return breakFound;
        const auto count = static_cast<std::size_t>(got);
        std::size_t start = 0;
        if (!breakFound)
        {
            while (start < count && buffer[start] != '\n' && buffer[start] != '\r')
                if (buffer[start++] == 0)
                    return false;
            if (start == count)
                continue;
            breakFound = true;
        }
        if (!writeAll(out, buffer.data() + start, count - start))
            return false;
    }
}

// Cuts a file larger than `limit` to its last `limit` bytes from a line break on, through a temporary
// file that then replaces it. Any failure leaves the file as it was.
void cutToLastBytes(const fs::path& file, std::uintmax_t limit)
{
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error || size <= limit)
        return;
    const ClosedAtEnd in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0)
        return;
    fs::path temporary;
    const int out = createTemporaryBeside(file, temporary);
    if (out < 0)
        return;
    const bool copied = copyFromLineBreak(in.fd, out, static_cast<off_t>(size - limit));
    // A failed close may be the first sign of a write that did not reach the disk.
    const bool closed = ::close(out) == 0;
    if (!copied || !closed || ::rename(temporary.c_str(), file.c_str()) != 0)
        ::unlink(temporary.c_str());
}
} // namespace

FileLog::FileLog(const fs::path& folder, const std::string& fileName,
                 const std::string& welcomeMessage) noexcept
{
    try
    {
        std::error_code ignored; // a folder that cannot be made only means lost lines
        fs::create_directories(folder, ignored);
        path = folder / fileName;
        cutToLastBytes(path, maxInitialFileSize);
        append(lineEnd + std::string(58, '*') + lineEnd + latin1AsUtf8(welcomeMessage.c_str()) + lineEnd +
               "Log started: " + startTimeFor(std::chrono::system_clock::now()) + lineEnd + lineEnd);
    }
    catch (...)
    {
        // Out of memory: the log stays empty, its owner goes on.
    }
}

void FileLog::log(const char* message) noexcept
{
    try
    {
        const std::string text = latin1AsUtf8(message);
        std::lock_guard<std::mutex> lock(mutex);
        append(timestampFor(std::chrono::system_clock::now()) + " " + text + lineEnd);
    }
    catch (...)
    {
        // The line is lost; logging never fails its caller.
    }
}

void FileLog::append(const std::string& text) noexcept
{
    if (path.empty())
        return;
    const ClosedAtEnd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)};
    if (file.fd >= 0)
        writeAll(file.fd, text.data(), text.size());
}

std::string FileLog::timestampFor(std::chrono::system_clock::time_point when)
{
    const auto local = localTime(when);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    std::array<char, 128> text{};
    std::snprintf(text.data(), text.size(), "[%02d-%02d-%d %02d:%02d:%02d.%03d]", local.tm_mday,
                  local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));
    return text.data();
}

std::string FileLog::startTimeFor(std::chrono::system_clock::time_point when)
{
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto local = localTime(when);
    const int hour12 = local.tm_hour == 0 ? 12 : (local.tm_hour <= 12 ? local.tm_hour : local.tm_hour - 12);
    std::array<char, 128> text{};
    std::snprintf(text.data(), text.size(), "%d %s %d %d:%02d:%02d%s", local.tm_mday,
                  months[local.tm_mon % 12], local.tm_year + 1900, hour12, local.tm_min, local.tm_sec,
                  local.tm_hour >= 12 ? "pm" : "am");
    return text.data();
}
