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
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace
{
constexpr std::size_t largestShowFile = ShowStore::largestShowFile;

std::string systemError(int error)
{
    return std::system_category().message(error);
}

class Descriptor
{
public:
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        std::swap(fd, other.fd);
        return *this;
    }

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
    explicit TemporaryFile(std::string filePath) : name(std::move(filePath)) {}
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
    uid_t owner = 0;
    gid_t group = 0;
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
    content.owner = info.st_uid;
    content.group = info.st_gid;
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

// Best effort: root can give a file any owner, anyone else only what they may; either way the save
// goes on.
void giveOwner(int fd, uid_t owner, gid_t group)
{
    if (::fchown(fd, owner, group) != 0)
        return;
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

ShowStore::ShowStore(std::filesystem::path showFile) : file(std::move(showFile)) {}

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
    failure = Failure::None;
    auto result = tryUpdate(change);
    if (!result && failure == Failure::None)
        failure = Failure::Refused;
    return result;
}

ValueResult<Show> ShowStore::tryUpdate(const std::function<std::optional<std::string>(Show&)>& change)
{
    const fs::path target = fileToReplace(file);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const bool isDefaultFolder = folder.lexically_normal() == defaultFolder().lexically_normal();
    if (auto refusal = makeFolder(folder, isDefaultFolder ? 0700 : 0777))
        return ValueResult<Show>::refused(*refusal);

    const fs::path lockFile = folder / ("." + target.filename().string() + ".lock");
    // O_NOFOLLOW: a link planted in a shared folder must not make this program create or lock a file
    // elsewhere.
    const int lockFlags = O_RDWR | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
    bool madeLock = false;
    Descriptor lock(::open(lockFile.c_str(), lockFlags));
    if (!lock.valid() && errno == ENOENT)
    {
        lock = Descriptor(::open(lockFile.c_str(), lockFlags | O_CREAT | O_EXCL, 0600));
        madeLock = lock.valid();
        if (!lock.valid() && errno == EEXIST)
            lock = Descriptor(::open(lockFile.c_str(), lockFlags));
    }
    if (!lock.valid())
        return ValueResult<Show>::refused(
            errno == ELOOP ? "lock file " + lockFile.string() + " is a symbolic link; remove it"
                           : "cannot open lock file " + lockFile.string() + ": " + systemError(errno));
    if (madeLock)
    {
        // Whoever runs the service must still be able to lock after a save by root.
        struct stat owner
        {
        };
        if (::stat(target.c_str(), &owner) == 0 || ::stat(folder.c_str(), &owner) == 0)
            giveOwner(lock.get(), owner.st_uid, owner.st_gid);
    }
    const auto deadline = std::chrono::steady_clock::now() + lockTimeout;
    auto pause = std::chrono::milliseconds(5);
    for (;;)
    {
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return ValueResult<Show>::refused("cannot lock " + lockFile.string() + ": " + systemError(errno));
        if (std::chrono::steady_clock::now() >= deadline)
        {
            failure = Failure::Locked;
            return ValueResult<Show>::refused(
                "show file " + target.string() + " is locked by another program (waited " +
                std::to_string(lockTimeout.count()) + " ms); nothing was changed; try again");
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }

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
    if (text.size() > largestShowFile)
        return ValueResult<Show>::refused("the show was not saved: it would be larger than 16 MiB (" +
                                          std::to_string(text.size() / (std::size_t{1024} * 1024)) +
                                          " MiB); remove snapshots or shorten their notes");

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
    // A new file is private (mkostemp's 0600), an existing one keeps its mode, and its owner and group
    // as far as this process may give them (root may; anyone else keeps what they can).
    if (content.value().exists)
    {
        giveOwner(out.get(), content.value().owner, content.value().group);
        if (::fchmod(out.get(), content.value().mode) != 0)
            return failed(errno);
    }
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
