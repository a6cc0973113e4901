#pragma once

#include "protocol/ValueResult.h"
#include "show/Show.h"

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
    explicit ShowStore(std::filesystem::path file);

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
    // Exceptions from `change` or the hook propagate, with nothing written.
    ValueResult<Show> update(const std::function<std::optional<std::string>(Show&)>& change);

    // Tests: runs after the temporary file is written and synced, before the rename; an exception
    // thrown here aborts the save (the temporary file is removed, the old file stays whole) and
    // propagates.
    void setBeforeRenameHook(std::function<void()> hook);

private:
    std::filesystem::path file;
    std::function<void()> beforeRename;
};
