#pragma once

#include "protocol/ValueResult.h"
#include "show/Show.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// The show file on disk, read and changed so that nothing is ever lost: a change is made under an
// advisory lock (flock on a sidecar file next to the show file, ".show.json.lock", since the rename
// below replaces the show file's inode) on the file as it is at that moment, and written to a
// temporary file in the same folder that is synced and renamed over the old one, so a crash leaves
// the old file or the new one, whole. A file that cannot be read (bad JSON, a broken rule, a newer
// format) is never written over.
class ShowStore
{
public:
    // Far beyond any show; one limit for reading and for writing, so nothing saved is refused later.
    static constexpr std::size_t largestShowFile = std::size_t{16} * 1024 * 1024;
    // How long a change waits for another program's lock before it gives up.
    static constexpr std::chrono::milliseconds defaultLockTimeout{3000};

    // Why the last update() was refused.
    enum class Failure
    {
        None,
        Refused, // the file, the change or the result broke a rule; or the system refused (see the message)
        Locked   // another program held the lock for longer than the lock time-out: try again
    };

    explicit ShowStore(std::filesystem::path showFile);

    // $ORU_SHOW when set, else $XDG_CONFIG_HOME/kivaron-oru-remote/show.json (else ~/.config/...).
    // A --show FILE given on the command line wins over both; that is the caller's to check.
    static std::filesystem::path defaultPath();
    // The folder of the show file when ORU_SHOW is not set; made with mode 0700 when missing.
    static std::filesystem::path defaultFolder();

    const std::filesystem::path& path() const;

    // The show in the file; a missing or empty file is an empty show. A file that cannot be read is a
    // refusal naming it (see ShowFormat::parse for the messages).
    ValueResult<Show> load() const;

    // Takes the lock, reads the file again under it, applies `change` and saves the result, which
    // must keep the rules of the format (ShowFormat::validate). `change` returns a refusal message
    // to change nothing. Returns the show as saved. When the result is the file as it is, nothing is
    // written. A symbolic link is followed: the file it points to is replaced, the link stays.
    // Exceptions from `change` or the hook propagate, with nothing written. A show that would be larger
    // than largestShowFile is refused. An existing show file keeps its mode, owner and group; a new
    // lock file gets the show file's owner and group. The lock file is never a symbolic link.
    ValueResult<Show> update(const std::function<std::optional<std::string>(Show&)>& change);
    Failure lastFailure() const { return failure; }
    void setLockTimeout(std::chrono::milliseconds timeout) { lockTimeout = timeout; }

    // Tests: runs after the temporary file is written and synced, before the rename; an exception
    // thrown here aborts the save (the temporary file is removed, the old file stays whole) and
    // propagates.
    void setBeforeRenameHook(std::function<void()> hook);

private:
    ValueResult<Show> tryUpdate(const std::function<std::optional<std::string>(Show&)>& change);

    std::filesystem::path file;
    std::function<void()> beforeRename;
    std::chrono::milliseconds lockTimeout = defaultLockTimeout;
    Failure failure = Failure::None;
};
