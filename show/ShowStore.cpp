#include "show/ShowStore.h"

#include "show/ShowFormat.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace
{
// Far beyond any show; keeps a wrong --show (a device, a huge log) from being read into memory.
constexpr std::size_t largestShowFile = 16 * 1024 * 1024;

std::string systemError(int error)
{
    return std::system_category().message(error);
}

class Descriptor
{
public:
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd; }
    bool valid() const { return fd >= 0; }
    // Closes now and says whether the close reported an error (the last chance to see a failed write).
    bool close()
    {
        const int result = ::close(fd);
        fd = -1;
        return result == 0;
    }

private:
    int fd;
};

// Removes the temporary file unless the save got as far as renaming it.
class TemporaryFile
{
public:
    explicit TemporaryFile(std::string name) : name(std::move(name)) {}
    ~TemporaryFile()
    {
        if (!renamed)
            ::unlink(name.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& path() const { return name; }
    void markRenamed() { renamed = true; }

private:
    std::string name;
    bool renamed = false;
};

struct FileContent
{
    bool exists = false;
    std::string bytes;
    mode_t mode = 0600;
};

ValueResult<FileContent> readFile(const fs::path& file)
{
    FileContent content;
    // O_NONBLOCK: a FIFO given by mistake must not hang the open; it is refused below.
    Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid())
    {
        if (errno == ENOENT)
            return ValueResult<FileContent>::accepted(content);
        return ValueResult<FileContent>::refused("cannot read show file " + file.string() + ": " +
                                                 systemError(errno));
    }
    struct stat info
    {
    };
    if (::fstat(fd.get(), &info) != 0)
        return ValueResult<FileContent>::refused("cannot read show file " + file.string() + ": " +
                                                 systemError(errno));
    if (!S_ISREG(info.st_mode))
        return ValueResult<FileContent>::refused("show file " + file.string() + " is not a regular file");
    content.exists = true;
    content.mode = info.st_mode & 07777;
    char buffer[65536];
    for (;;)
    {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return ValueResult<FileContent>::refused("cannot read show file " + file.string() + ": " +
                                                     systemError(errno));
        if (got == 0)
            break;
        content.bytes.append(buffer, static_cast<std::size_t>(got));
        if (content.bytes.size() > largestShowFile)
            return ValueResult<FileContent>::refused("show file " + file.string() +
                                                     " is larger than 16 MiB: not a show file");
    }
    return ValueResult<FileContent>::accepted(std::move(content));
}

// A missing file, or one with nothing but white space in it (made with touch), is an empty show.
ValueResult<Show> showFrom(const FileContent& content, const fs::path& file)
{
    const bool blank = std::all_of(content.bytes.begin(), content.bytes.end(),
                                   [](unsigned char c) { return std::isspace(c) != 0; });
    if (!content.exists || blank)
        return ValueResult<Show>::accepted(Show{});
    return ShowFormat::parse(content.bytes, file.string());
}

// Makes the folder and any missing parent, each with `mode` (less the umask).
std::optional<std::string> makeFolder(const fs::path& folder, mode_t mode)
{
    std::error_code error;
    if (fs::is_directory(folder, error))
        return std::nullopt;
    fs::path partial;
    for (const auto& part : folder)
    {
        partial /= part;
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
            return "cannot make folder " + partial.string() + ": " + systemError(errno);
    }
    return std::nullopt;
}

bool writeAll(int fd, const std::string& bytes)
{
    std::size_t written = 0;
    while (written < bytes.size())
    {
        const ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        written += static_cast<std::size_t>(put);
    }
    return true;
}

// The file a symbolic link points to, so a show file kept elsewhere stays there and the link stays
// a link; the path itself otherwise (also for a link that points nowhere).
fs::path fileToReplace(const fs::path& file)
{
    std::error_code error;
    if (!fs::is_symlink(file, error))
        return file;
    const fs::path target = fs::canonical(file, error);
    return error ? file : target;
}

std::string homeFolder()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return ".";
}
} // namespace

ShowStore::ShowStore(std::filesystem::path file) : file(std::move(file)) {}

std::filesystem::path ShowStore::defaultPath()
{
    if (const char* show = std::getenv("ORU_SHOW"); show && *show)
        return show;
    return defaultFolder() / "show.json";
}

std::filesystem::path ShowStore::defaultFolder()
{
    // Relative values of XDG_CONFIG_HOME are invalid and ignored, as the XDG base directory rules say.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
        return fs::path(config) / "kivaron-oru-remote";
    return fs::path(homeFolder()) / ".config" / "kivaron-oru-remote";
}

const std::filesystem::path& ShowStore::path() const
{
    return file;
}

ValueResult<Show> ShowStore::load() const
{
    const auto content = readFile(file);
    if (!content)
        return ValueResult<Show>::refused(content.error());
    return showFrom(content.value(), file);
}

ValueResult<Show> ShowStore::update(const std::function<std::optional<std::string>(Show&)>& change)
{
    const fs::path target = fileToReplace(file);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const bool isDefaultFolder = folder.lexically_normal() == defaultFolder().lexically_normal();
    if (auto refusal = makeFolder(folder, isDefaultFolder ? 0700 : 0777))
        return ValueResult<Show>::refused(*refusal);

    const fs::path lockFile = folder / ("." + target.filename().string() + ".lock");
    Descriptor lock(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
    if (!lock.valid())
        return ValueResult<Show>::refused("cannot open lock file " + lockFile.string() + ": " +
                                          systemError(errno));
    int locked = 0;
    while ((locked = ::flock(lock.get(), LOCK_EX)) != 0 && errno == EINTR)
    {
    }
    if (locked != 0)
        return ValueResult<Show>::refused("cannot lock " + lockFile.string() + ": " + systemError(errno));

    // Under the lock, the file as the last writer left it.
    const auto content = readFile(target);
    if (!content)
        return ValueResult<Show>::refused(content.error());
    auto current = showFrom(content.value(), target);
    if (!current)
        return current;
    Show show = current.value();
    if (auto refusal = change(show))
        return ValueResult<Show>::refused(*refusal);
    if (auto broken = ShowFormat::validate(show))
        return ValueResult<Show>::refused("the show was not saved: " + *broken);
    const std::string text = ShowFormat::serialize(show);
    if (content.value().exists && content.value().bytes == text)
        return ValueResult<Show>::accepted(std::move(show));

    std::string name = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    Descriptor out(::mkostemp(name.data(), O_CLOEXEC));
    if (!out.valid())
        return ValueResult<Show>::refused("cannot save show file " + target.string() + ": " +
                                          systemError(errno));
    TemporaryFile temporary(name);
    const auto failed = [&](int error)
    {
        return ValueResult<Show>::refused("cannot save show file " + target.string() + ": " +
                                          systemError(error));
    };
    // A new file is private (mkostemp's 0600), an existing one keeps its mode.
    if (content.value().exists && ::fchmod(out.get(), content.value().mode) != 0)
        return failed(errno);
    if (!writeAll(out.get(), text) || ::fsync(out.get()) != 0)
        return failed(errno == 0 ? EIO : errno);
    if (!out.close())
        return failed(errno);
    if (beforeRename)
        beforeRename();
    if (::rename(temporary.path().c_str(), target.c_str()) != 0)
        return failed(errno);
    temporary.markRenamed();
    // The rename itself reaches the disk only with the folder. The new file is in place whatever this
    // says, so a failure here (some file systems cannot sync a folder) does not turn into a refusal.
    Descriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.valid())
        ::fsync(folderFd.get());
    return ValueResult<Show>::accepted(std::move(show));
}

void ShowStore::setBeforeRenameHook(std::function<void()> hook)
{
    beforeRename = std::move(hook);
}
