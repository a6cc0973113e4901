// The show file on disk: files that cannot be read are never written over, unknown keys survive a
// save, a save that dies before its rename leaves the old file whole, and two processes saving at once
// lose nothing.
#include "show/ShowStore.h"
#include "show/ShowFormat.h"

#include "ShowTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace
{
namespace fs = std::filesystem;

const std::string stageLeftMac = "02:00:7f:1f:00:09";

// A valid show that the bad files below each break in one place.
const char* const goodShow = R"({
  "format": 1,
  "units": {
    "02:00:7f:1f:00:09": {"label": "Stage Left", "deviceType": 2, "channels": 16, "address": "127.31.0.9"},
    "02:00:7f:1f:00:15": {"label": "Monitor World", "deviceType": 4}
  },
  "groups": {
    "Subs": {"members": [{"unit": "02:00:7f:1f:00:09", "channels": "1-4"}, {"unit": "02:00:7f:1f:00:15"}]}
  },
  "snapshots": {
    "Act 1": {"units": {"02:00:7f:1f:00:09": {"muted": [1, 3], "attenuationCode": 25}}}
  },
  "active": "Act 1"
}
)";

// Has the form of a change for ShowStore::update: no value accepts the change, a text would refuse
// it. It does not add the unit itself, so the show must already hold stageLeftMac or the save is
// refused.
std::optional<std::string> addSnapshot(Show& show, const std::string& name, int code)
{
    Snapshot snapshot;
    snapshot.taken = "2026-12-16T03:10:00.123Z";
    // The muted channel is derived from the code and stays within the unit's 16 channels: code 4
    // mutes channel 5, code 16 mutes channel 1. Codes must lie between 0 and 255, or the cast
    // would change them.
    snapshot.units[stageLeftMac] = SnapshotUnit{{code % 16 + 1}, static_cast<uint8_t>(code), {}};
    show.snapshots[name] = snapshot;
    return std::nullopt;
}

// Sets a variable for the life of the object and puts the old state back afterwards. Objects for
// the same variable may be nested: they are destroyed in reverse order, so the oldest value is
// restored last. The environment belongs to the whole process, so no other thread should be using
// it meanwhile.
class ScopedEnvironment
{
public:
    ScopedEnvironment(const char* variable, const std::string& value) : name(variable)
    {
        // Copied into a string before setenv, because the pointer from getenv may no longer be
        // valid once the variable is changed.
        if (const char* old = std::getenv(variable))
            previous = old;
        ::setenv(variable, value.c_str(), 1);
    }
    ~ScopedEnvironment()
    {
        // A variable that did not exist before is removed again, not left behind as an empty one.
        if (previous)
            ::setenv(name, previous->c_str(), 1);
        else
            ::unsetenv(name);
    }

private:
    // Just the pointer is kept, so the name must outlive the object; the callers pass string
    // literals.
    const char* name;
    std::optional<std::string> previous;
};

mode_t modeOf(const fs::path& path)
{
    struct stat info
    {
    };
    if (::stat(path.c_str(), &info) != 0)
        throw std::runtime_error("cannot stat " + path.string());
    // The mask drops the file type bits and keeps the permissions, so a plain private file
    // compares equal to 0600.
    return info.st_mode & 07777;
}
} // namespace

TEST(ShowStore, FilesThatCannotBeReadAreRefusedWithThePlaceAndNeverWrittenOver)
{
    struct Case
    {
        std::string text;
        // Compared as a part of the error, so some cases give just the telling piece without FILE.
        const char* message; // FILE stands for the file's path
    };
    const Case cases[] = {
        // Bad JSON: the line and column of the fault.
        {"{\n  \"format\": 1,\n  \"units\": {\n    \"a\": 1,\n  }\n}\n",
         "FILE:5:3: syntax error while parsing object key - unexpected '}'; expected string literal"},
        {"{\"format\": 1, \"units\": {",
         "FILE:1:25: syntax error while parsing object key - unexpected end of input"},
        {"{\"units\": {}}\n{}",
         "FILE:2:1: syntax error while parsing value - unexpected '{'; expected end of input"},
        {"{\"units\": {\"02:00:7f:1f:00:09\": {\"label\": \"\xff\", \"deviceType\": 2}}}",
         "FILE:1:44: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: "
         "'\"\\xff'"},
        // Wrong types.
        {"[]", "FILE: a show file holds one JSON object {...}, found an array"},
        {R"({"format": "1"})", "FILE: /format: expected a whole number, found text"},
        {R"({"format": 1.0})", "FILE: /format: expected a whole number, found a number with a fraction"},
        {R"({"units": []})", "FILE: /units: expected an object {...}, found an array"},
        {R"({"units": {"02:00:7f:1f:00:09": {"label": 7, "deviceType": 2}}})",
         "FILE: /units/02:00:7f:1f:00:09/label: expected text in quotes, found a whole number"},
        {R"({"units": {"02:00:7f:1f:00:09": {"deviceType": true}}})",
         "FILE: /units/02:00:7f:1f:00:09/deviceType: expected a whole number, found true/false"},
        {R"({"units": {"02:00:7f:1f:00:09": {"deviceType": 2}}, "groups": {"G": {"members": {}}}})",
         "FILE: /groups/G/members: expected an array of members [...], found an object"},
        {R"({"units": {"02:00:7f:1f:00:09": {"deviceType": 2}},
             "groups": {"G": {"members": [{"unit": "02:00:7f:1f:00:09", "channels": [1, 2]}]}}})",
         "FILE: /groups/G/members/0/channels: expected text such as \"3\", \"1,2,5-8\" or \"all\", found an "
         "array"},
        {R"({"units": {"02:00:7f:1f:00:09": {"deviceType": 2}},
             "snapshots": {"S": {"units": {"02:00:7f:1f:00:09": {"muted": [1, "2"], "attenuationCode": 0}}}}})",
         "FILE: /snapshots/S/units/02:00:7f:1f:00:09/muted/1: expected a whole number, found text"},
        {R"({"units": {"02:00:7f:1f:00:09": {"deviceType": 2}},
             "snapshots": {"S": {"units": {"02:00:7f:1f:00:09": {"muted": [], "attenuationCode": 12.5}}}}})",
         "FILE: /snapshots/S/units/02:00:7f:1f:00:09/attenuationCode: expected a whole number, found a "
         "number "
         "with a fraction"},
        {R"({"active": null})", "FILE: /active: expected text in quotes, found null"},
        {R"({"snapshots": {"S": {"note": ["x"]}}})",
         "FILE: /snapshots/S/note: expected text in quotes, found an array"},
        // Duplicate keys, at any depth.
        {R"({"units": {}, "units": {}})", "FILE: the key \"units\" appears twice"},
        {R"({"groups": {"Subs": {}, "Subs": {"note": "again"}}})",
         "FILE: /groups: the key \"Subs\" appears twice"},
        {R"({"units": {"02:00:7f:1f:00:09": {"deviceType": 2}, "02:00:7f:1f:00:09": {"deviceType": 4}}})",
         "FILE: /units: the key \"02:00:7f:1f:00:09\" appears twice"},
        {R"({"units": {"02:00:7f:1f:00:09": {"deviceType": 2}},
             "groups": {"G": {"members": [{"unit": "02:00:7f:1f:00:09"},
                                          {"unit": "02:00:7f:1f:00:09", "unit": "02:00:7f:1f:00:09"}]}}})",
         "FILE: /groups/G/members/1: the key \"unit\" appears twice"},
        {"{\"deep\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
         "FILE: "
         "/deep/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/"
         "0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0: values are nested more than 64 levels deep"},
        // Formats.
        {R"({"format": 2, "units": "a newer layout"})",
         "FILE: /format: format 2 is newer than this version understands (1)"},
        {R"({"units": "a newer layout", "format": 2})",
         "FILE: /format: format 2 is newer than this version understands (1)"},
        {R"({"format": 0})", "FILE: /format: format 0 is not a show file format (the first is 1)"},
        // Units.
        {R"({"units": {"02:00:7F:1F:00:09": {"deviceType": 2}}})",
         "FILE: /units/02:00:7F:1F:00:09: \"02:00:7F:1F:00:09\" is not a MAC address in lower case"},
        {R"({"units": {"02-00-7f-1f-00-09": {"deviceType": 2}}})", "is not a MAC address in lower case"},
        {R"({"units": {"02:00:7f:1f:00:09": {"deviceType": 3}}})",
         "FILE: /units/02:00:7f:1f:00:09/deviceType: device type 3 is not an Oru unit (2: 16 channels, 4: 24 "
         "channels)"},
        {R"({"units": {"02:00:7f:1f:00:09": {"channels": 12}}})",
         "FILE: /units/02:00:7f:1f:00:09/channels: a unit has 16 or 24 channels, not 12"},
        {R"({"units": {"02:00:7f:1f:00:09": {"deviceType": 2, "channels": 24}}})",
         "FILE: /units/02:00:7f:1f:00:09/channels: 24 channels do not match device type 2 (16 channels)"},
        {R"({"units": {"02:00:7f:1f:00:09": {"label": "Stage Left"}}})",
         "FILE: /units/02:00:7f:1f:00:09: a unit needs \"deviceType\": 2 (16 channels) or 4 (24 channels)"},
        {R"({"units": {"02:00:7f:1f:00:09": {"deviceType": 2, "address": "127.31.0.256"}}})",
         "FILE: /units/02:00:7f:1f:00:09/address: \"127.31.0.256\" is not an IPv4 address"},
        // Groups.
        {R"({"units": {"02:00:7f:1f:00:09": {"deviceType": 2}},
             "groups": {"Subs": {"members": [{"unit": "02:00:7f:1f:00:09"}, {"unit": "02:00:7f:1f:00:99"}]}}})",
         "FILE: /groups/Subs/members/1/unit: 02:00:7f:1f:00:99 is not a unit of this show"},
        {R"({"units": {"02:00:7f:1f:00:09": {"deviceType": 2}},
             "groups": {"Subs": {"members": [{"unit": "02:00:7f:1f:00:09", "channels": "15-17"}]}}})",
         "FILE: /groups/Subs/members/0/channels: channel 17 does not exist: 02:00:7f:1f:00:09 has channels 1 "
         "to "
         "16"},
        {R"({"units": {"02:00:7f:1f:00:15": {"deviceType": 4}},
             "groups": {"Subs": {"members": [{"unit": "02:00:7f:1f:00:15"}, {"unit": "02:00:7f:1f:00:15", "channels": "1,25"}]}}})",
         "FILE: /groups/Subs/members/1/channels: channels '1,25': channel 25 does not exist"},
        {R"({"units": {"02:00:7f:1f:00:09": {"deviceType": 2}}, "groups": {"Subs": {"members": [{"channels": "1"}]}}})",
         "FILE: /groups/Subs/members/0: a member needs \"unit\""},
        {R"({"groups": {"": {}}})", "FILE: /groups/: a group needs a name"},
        {R"({"groups": {"In/Out": {"members": [{"unit": "02:00:7f:1f:00:09"}]}}})",
         "FILE: /groups/In~1Out/members/0/unit: 02:00:7f:1f:00:09 is not a unit of this show"},
        // Snapshots.
        {R"({"snapshots": {"S": {"units": {"02:00:7f:1f:00:09": {"muted": [], "attenuationCode": 0}}}}})",
         "FILE: /snapshots/S/units/02:00:7f:1f:00:09: 02:00:7f:1f:00:09 is not a unit of this show"},
        {R"({"units": {"02:00:7f:1f:00:09": {"label": "Stage Left", "deviceType": 2}},
             "snapshots": {"S": {"units": {"02:00:7f:1f:00:09": {"muted": [17], "attenuationCode": 0}}}}})",
         "FILE: /snapshots/S/units/02:00:7f:1f:00:09/muted: channel 17 does not exist: Stage Left "
         "(02:00:7f:1f:00:09) has channels 1 to 16"},
        {R"({"units": {"02:00:7f:1f:00:09": {"deviceType": 2}},
             "snapshots": {"S": {"units": {"02:00:7f:1f:00:09": {"muted": [2, 1, 2], "attenuationCode": 0}}}}})",
         "FILE: /snapshots/S/units/02:00:7f:1f:00:09/muted: channel 2 is listed twice"},
        {R"({"units": {"02:00:7f:1f:00:09": {"deviceType": 2}},
             "snapshots": {"S": {"units": {"02:00:7f:1f:00:09": {"muted": [0], "attenuationCode": 0}}}}})",
         "FILE: /snapshots/S/units/02:00:7f:1f:00:09/muted/0: channel 0 does not exist"},
        {R"({"units": {"02:00:7f:1f:00:09": {"deviceType": 2}},
             "snapshots": {"S": {"units": {"02:00:7f:1f:00:09": {"muted": [], "attenuationCode": 256}}}}})",
         "FILE: /snapshots/S/units/02:00:7f:1f:00:09/attenuationCode: attenuation code 256 is out of range: "
         "0 (0 "
         "dB) to 255 (-127.5 dB)"},
        {R"({"units": {"02:00:7f:1f:00:09": {"deviceType": 2}},
             "snapshots": {"S": {"units": {"02:00:7f:1f:00:09": {"muted": [], "attenuationCode": -1}}}}})",
         "attenuation code -1 is out of range"},
        {R"({"units": {"02:00:7f:1f:00:09": {"deviceType": 2}},
             "snapshots": {"S": {"units": {"02:00:7f:1f:00:09": {"muted": [1]}}}}})",
         "FILE: /snapshots/S/units/02:00:7f:1f:00:09: a snapshot's unit needs \"attenuationCode\""},
        {R"({"snapshots": {"": {}}})", "FILE: /snapshots/: a snapshot needs a name"},
        {R"({"snapshots": {"Act 1": {}}, "active": "Act 2"})",
         "FILE: /active: no snapshot is named \"Act 2\""},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        // A fresh folder for each case, so the names listed at the end come from this case alone.
        TemporaryFolder folder;
        ShowStore store(folder / "show.json");
        writeBytes(store.path(), c.text);
        std::string message = c.message;
        // Only the first FILE is replaced, and nothing happens in the cases that do not have one.
        if (const auto file = message.find("FILE"); file != std::string::npos)
            message.replace(file, 4, store.path().string());

        const auto loaded = store.load();
        ASSERT_FALSE(loaded);
        EXPECT_NE(loaded.error().find(message), std::string::npos) << loaded.error();

        bool changed = false;
        // The store reads the file before it calls the change, so a file that cannot be read ends
        // the update there: changed stays false and the error is the same text that load() gives.
        const auto updated = store.update(
            [&](Show& show)
            {
                changed = true;
                return addSnapshot(show, "Act 9", 9);
            });
        ASSERT_FALSE(updated);
        EXPECT_EQ(updated.error(), loaded.error());
        EXPECT_FALSE(changed);
        // Compared byte by byte, so even a rewrite with the same meaning would be noticed.
        EXPECT_EQ(readBytes(store.path()), c.text);
        // The lock file stays behind after an update, also after a failed one; a temporary file
        // must not.
        EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"show.json", ".show.json.lock"}));
    }
}

TEST(ShowStore, UnknownKeysSurviveALoadUpdateLoadRoundTrip)
{
    TemporaryFolder folder;
    ShowStore store(folder / "show.json");
    // An unknown key sits at each level: the show, a unit, a group, a member, a snapshot and a
    // snapshot's unit. Each has to be carried in the extra of its own level.
    writeBytes(store.path(),
               R"({"units": {"02:00:7f:1f:00:09": {"deviceType": 2, "rack": {"slot": 3, "bay": "B"}}},
        "groups": {"G": {"members": [{"unit": "02:00:7f:1f:00:09", "fade": [1, 2]}], "colour": "red"}},
        "snapshots": {"S": {"units": {"02:00:7f:1f:00:09": {"muted": [], "attenuationCode": 0, "ramp": 200}},
                            "by": "Ana"}},
        "written by": "oru 3.0", "format": 1, "cues": {"1": "S"}})");
    const auto before = store.load();
    ASSERT_TRUE(before) << before.error();

    // The change touches something else, so the file is really written again and the unknown keys
    // have to pass through the serializer.
    const auto saved = store.update([](Show& show) { return addSnapshot(show, "Act 2", 4); });
    ASSERT_TRUE(saved) << saved.error();
    const auto after = store.load();
    ASSERT_TRUE(after) << after.error();

    const Show& a = before.value();
    const Show& b = after.value();
    // The unknown keys keep their order from the file, not an alphabetical one, and the known keys
    // between them, such as format, are taken out.
    EXPECT_EQ(b.extra.dump(), R"({"written by":"oru 3.0","cues":{"1":"S"}})");
    EXPECT_EQ(b.units.at(stageLeftMac).extra.dump(), a.units.at(stageLeftMac).extra.dump());
    // Checked against the text as well, since two lost extras would also be equal to each other.
    EXPECT_EQ(b.units.at(stageLeftMac).extra.dump(), R"({"rack":{"slot":3,"bay":"B"}})");
    EXPECT_EQ(b.groups.at("G").extra.dump(), R"({"colour":"red"})");
    EXPECT_EQ(b.groups.at("G").members.at(0).extra.dump(), R"({"fade":[1,2]})");
    EXPECT_EQ(b.snapshots.at("S").extra.dump(), R"({"by":"Ana"})");
    EXPECT_EQ(b.snapshots.at("S").units.at(stageLeftMac).extra.dump(), R"({"ramp":200})");
    EXPECT_EQ(b.snapshots.at("Act 2").units.at(stageLeftMac).attenuationCode, 4);
    // What is on disk is exactly what the serializer makes of the loaded show, so reading and
    // writing again gives the same bytes.
    EXPECT_EQ(readBytes(store.path()), ShowFormat::serialize(b));
}

TEST(ShowStore, MissingFilesAreEmptyShowsAndFoldersAreMadeOnTheFirstSave)
{
    TemporaryFolder folder;
    {
        // Neither of the two folders above the file exists yet; load() must manage without them
        // and the first successful save makes them.
        ShowStore store(folder / "new" / "shows" / "tour.json");
        const auto empty = store.load();
        ASSERT_TRUE(empty) << empty.error();
        EXPECT_TRUE(empty.value().units.empty());
        // A snapshot of a unit the show does not hold: refused, and no file is made.
        EXPECT_FALSE(store.update([](Show& show) { return addSnapshot(show, "Dangling", 0); }));
        EXPECT_FALSE(fs::exists(store.path()));
        // The unit and the snapshot that needs it arrive in one change. The show is checked after
        // the change has run, so it may pass through incomplete states on the way.
        ASSERT_TRUE(store.update(
            [](Show& show)
            {
                show.units[stageLeftMac] = ShowUnit{"Stage Left", 2, 16, "127.31.0.9", "", {}};
                return addSnapshot(show, "First", 1);
            }));
        // The lock file's name is derived from the show's own: a dot, the file name, then .lock.
        EXPECT_EQ(namesIn(folder / "new" / "shows"), (std::set<std::string>{"tour.json", ".tour.json.lock"}));
        EXPECT_EQ(modeOf(store.path()), 0600u); // a new file is private; an existing one keeps its mode
        ::chmod(store.path().c_str(), 0644);
        // A save puts a new file in the old one's place, so the mode has to be carried over;
        // without that the file would be back at 0600 here.
        ASSERT_TRUE(store.update([](Show& show) { return addSnapshot(show, "Second", 2); }));
        EXPECT_EQ(modeOf(store.path()), 0644u);
    }
    {
        // An empty file (made with touch) is an empty show too.
        ShowStore store(folder / "touched.json");
        // White space alone is not valid JSON, so the store has to treat this case apart from a
        // broken file.
        writeBytes(store.path(), " \n");
        ASSERT_TRUE(store.load());
        EXPECT_TRUE(store.load().value().snapshots.empty());
    }
    {
        // The default place: ORU_SHOW, else the configuration folder, made private.
        ScopedEnvironment config("XDG_CONFIG_HOME", (folder / "config").string());
        ScopedEnvironment noShow("ORU_SHOW", "");
        EXPECT_EQ(ShowStore::defaultPath(), folder / "config" / "kivaron-oru-remote" / "show.json");
        ShowStore store(ShowStore::defaultPath());
        // Nothing is changed, yet the file is written, because there is none so far; it then holds
        // the serialized form of an empty show.
        ASSERT_TRUE(store.update([](Show&) { return std::nullopt; }));
        EXPECT_EQ(modeOf(folder / "config" / "kivaron-oru-remote"), 0700u);
        EXPECT_EQ(readBytes(store.path()), ShowFormat::serialize(Show{}));

        // XDG_CONFIG_HOME is still set here, so this also shows that ORU_SHOW goes before it.
        ScopedEnvironment show("ORU_SHOW", "/srv/shows/tour.json");
        EXPECT_EQ(ShowStore::defaultPath(), fs::path("/srv/shows/tour.json"));
        // A relative XDG_CONFIG_HOME is passed over, as the XDG base directory rules ask, and the
        // path is built from HOME and .config instead.
        ScopedEnvironment relativeConfig("XDG_CONFIG_HOME", "relative");
        ScopedEnvironment home("HOME", "/home/ana");
        ScopedEnvironment noShowAgain("ORU_SHOW", "");
        EXPECT_EQ(ShowStore::defaultPath(), fs::path("/home/ana/.config/kivaron-oru-remote/show.json"));
    }
}

TEST(ShowStore, RefusedOrBrokenChangesWriteNothing)
{
    TemporaryFolder folder;
    ShowStore store(folder / "show.json");
    writeBytes(store.path(), goodShow);
    struct stat before
    {
    };
    ASSERT_EQ(::stat(store.path().c_str(), &before), 0);

    // The text returned by the change becomes the error word for word, without the prefix that a
    // failed check gets below.
    const auto refused = store.update([](Show&) { return std::string("no snapshot is named \"Act 7\""); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "no snapshot is named \"Act 7\"");

    // The change itself agrees, but Subs and Act 1 still refer to the erased unit. The check
    // before writing finds this, names the first place, and puts "the show was not saved" in
    // front.
    const auto broken = store.update(
        [](Show& show)
        {
            show.units.erase(stageLeftMac);
            return std::nullopt;
        });
    ASSERT_FALSE(broken);
    EXPECT_EQ(
        broken.error(),
        "the show was not saved: /groups/Subs/members/0/unit: 02:00:7f:1f:00:09 is not a unit of this show");

    // An exception from the change passes through to the caller. The update after it succeeds, so
    // the lock was released on the way out. The return type is spelled out because a lambda that
    // only throws would otherwise return void.
    EXPECT_THROW(store.update([](Show&) -> std::optional<std::string> { throw std::runtime_error("bug"); }),
                 std::runtime_error);

    // A change that changes nothing leaves the file alone; goodShow is not in the written layout.
    ASSERT_TRUE(store.update([](Show&) { return std::nullopt; }));
    const std::string canonical = readBytes(store.path());
    // The content is the same but the layout is not, so this first empty change did rewrite the
    // file into the store's own layout.
    EXPECT_EQ(canonical, ShowFormat::serialize(ShowFormat::parse(goodShow, "x").value()));
    struct stat rewritten
    {
    };
    ASSERT_EQ(::stat(store.path().c_str(), &rewritten), 0);
    // The inode number tells a replaced file from an untouched one: old and new file exist side by
    // side until the rename, so their numbers must differ.
    EXPECT_NE(rewritten.st_ino, before.st_ino);
    ASSERT_TRUE(store.update([](Show&) { return std::nullopt; }));
    struct stat untouched
    {
    };
    ASSERT_EQ(::stat(store.path().c_str(), &untouched), 0);
    // Now the bytes already match what would be written, so the file is not replaced and keeps its
    // inode.
    EXPECT_EQ(untouched.st_ino, rewritten.st_ino);
    EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"show.json", ".show.json.lock"}));
}

TEST(ShowStore, ASaveThatDiesBeforeItsRenameLeavesTheOldFileWholeAndNoTemporaryFile)
{
    TemporaryFolder folder;
    ShowStore store(folder / "show.json");
    writeBytes(store.path(), goodShow);

    // Filled by the hook with the content of the temporary file and used twice below: to show that
    // it was complete, and to compare it with the later save that succeeds.
    std::string seenAtRename;
    // The hook runs after the new content is written and before the rename. Throwing from it ends
    // the save at the last moment at which the old file is still in place.
    store.setBeforeRenameHook(
        [&]
        {
            // The new show is complete in a temporary file beside the old one, which is still as it was.
            for (const auto& name : namesIn(folder.path()))
                if (name.rfind(".show.json.", 0) == 0 && name != ".show.json.lock")
                    seenAtRename = readBytes(folder / name);
            EXPECT_EQ(readBytes(store.path()), goodShow);
            throw std::runtime_error("power cut");
        });
    EXPECT_THROW(store.update([](Show& show) { return addSnapshot(show, "Act 2", 2); }), std::runtime_error);
    EXPECT_EQ(readBytes(store.path()), goodShow);
    // The temporary file that the hook saw is gone again: it is removed when the exception leaves
    // the save.
    EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"show.json", ".show.json.lock"}));
    // Parsing proves that the temporary file held a whole show and not just the beginning of one.
    const auto expected = ShowFormat::parse(seenAtRename, "temporary");
    ASSERT_TRUE(expected) << expected.error();
    EXPECT_EQ(expected.value().snapshots.count("Act 2"), 1u);

    // The lock went with the failed save: the next one goes through.
    store.setBeforeRenameHook(nullptr);
    ASSERT_TRUE(store.update([](Show& show) { return addSnapshot(show, "Act 2", 2); }));
    // The same change on the same show gives the same bytes, so the retry ends with what the
    // broken save had prepared.
    EXPECT_EQ(readBytes(store.path()), seenAtRename);
}

TEST(ShowStore, ALinkedShowFileIsReplacedAndTheLinkKept)
{
    TemporaryFolder folder;
    fs::create_directory(folder / "shows");
    writeBytes(folder / "shows" / "tour.json", goodShow);
    // The target is relative, so it is resolved from the folder that holds the link, not from the
    // working directory.
    fs::create_symlink(fs::path("shows") / "tour.json", folder / "show.json");
    ShowStore store(folder / "show.json");
    ASSERT_TRUE(store.update([](Show& show) { return addSnapshot(show, "Act 2", 2); }));
    // Renaming a new file onto the link's own path would turn the link into a plain file and leave
    // shows/tour.json out of date. The store has to find the target first and replace that.
    EXPECT_TRUE(fs::is_symlink(folder / "show.json"));
    EXPECT_EQ(store.load().value().snapshots.count("Act 2"), 1u);
    // The lock is made beside the real file and named after it, so a program that opens tour.json
    // directly and one that goes through the link meet at the same lock.
    EXPECT_EQ(namesIn(folder / "shows"), (std::set<std::string>{"tour.json", ".tour.json.lock"}));
}

// Two processes each save 20 snapshots into one file at the same time; the lock and the re-read under
// it make every save build on the one before, so none is lost.
TEST(ShowStore, TwoProcessesSavingAtOnceLoseNothing)
{
    TemporaryFolder folder;
    const fs::path file = folder / "show.json";
    writeBytes(file, goodShow);
    // The save number doubles as the attenuation code, so it must stay below 256.
    constexpr int savesEach = 20;

    // The pipe is the starting signal: no byte is ever sent, and the writers wait in read() until
    // it reports the end of the pipe.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    pid_t writers[2];
    for (int writer = 0; writer < 2; ++writer)
    {
        // The test has started no thread, so the child may go on as a plain copy of this process.
        writers[writer] = ::fork();
        ASSERT_GE(writers[writer], 0);
        if (writers[writer] == 0)
        {
            ::close(start[1]);
            // The end of the pipe is seen once every copy of the write end is closed. That is why
            // each child closes its own copy first; otherwise it would wait for itself.
            char go = 0;
            (void)!::read(start[0], &go, 1); // both begin when the parent closes the pipe
            // Each child opens its own store after the fork, so the two share nothing but the
            // files on disk.
            ShowStore store(file);
            // Failures are counted and passed on as the exit status, because a gtest failure
            // recorded in the child would not reach the parent. The child leaves with _exit, so
            // the destructors and exit handlers of the copied test process do not run there.
            int failures = 0;
            for (int save = 0; save < savesEach; ++save)
            {
                const auto saved = store.update(
                    [&](Show& show)
                    {
                        // Widen the window between the read and the write, where a missing lock loses saves.
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                        return addSnapshot(show, "w" + std::to_string(writer) + "-" + std::to_string(save),
                                           save);
                    });
                failures += saved ? 0 : 1;
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
    }
    ::close(start[0]);
    ::close(start[1]);
    for (pid_t writer : writers)
    {
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        // The exit status has a meaning only after a normal exit, so WIFEXITED is asked first; a
        // child killed by a signal fails here as well.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
    }

    const auto show = ShowStore(file).load();
    ASSERT_TRUE(show) << show.error();
    // Act 1 from the start and 20 from each of the two writers: 41 snapshots.
    EXPECT_EQ(show.value().snapshots.size(), 1u + 2 * savesEach);
    for (int writer = 0; writer < 2; ++writer)
        for (int save = 0; save < savesEach; ++save)
        {
            const std::string name = "w" + std::to_string(writer) + "-" + std::to_string(save);
            ASSERT_EQ(show.value().snapshots.count(name), 1u) << name;
            // Each name has to carry its own number as well, so a snapshot that was mixed up with
            // another would be noticed and not just a missing one.
            EXPECT_EQ(show.value().snapshots.at(name).units.at(stageLeftMac).attenuationCode, save);
        }
    EXPECT_EQ(show.value().active, "Act 1");
    EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"show.json", ".show.json.lock"}));
}

TEST(ShowStore, OneSizeLimitForReadingAndWriting)
{
    TemporaryFolder folder;
    ShowStore store(folder / "show.json");
    // A show whose file is exactly at the limit: read, and saved again unchanged.
    Show show = ShowFormat::parse(goodShow, "x").value();
    // The size without any filler. Each n adds one byte, so a note of the limit minus this size
    // should fill the file exactly; the assertion below confirms it before the test relies on it.
    const std::size_t base = ShowFormat::serialize(show).size();
    show.snapshots["Act 1"].note = std::string(ShowStore::largestShowFile - base, 'n');
    const std::string atLimit = ShowFormat::serialize(show);
    ASSERT_EQ(atLimit.size(), ShowStore::largestShowFile);
    writeBytes(store.path(), atLimit);
    ASSERT_TRUE(store.load());
    // The content is already in the written layout, so this passes without a rewrite, and the
    // limit itself still counts as allowed.
    ASSERT_TRUE(store.update([](Show&) { return std::nullopt; }));

    // One byte more is refused before anything is written, and the file stays as it was.
    const auto grown = store.update(
        [](Show& changed)
        {
            changed.snapshots["Act 1"].note += "n";
            return std::nullopt;
        });
    ASSERT_FALSE(grown);
    EXPECT_NE(grown.error().find("larger than 16 MiB"), std::string::npos) << grown.error();
    // lastFailure() tells the kinds of failure apart: too large is Refused, while a lock that
    // cannot be had is Locked, as in the next test.
    EXPECT_EQ(store.lastFailure(), ShowStore::Failure::Refused);
    EXPECT_EQ(readBytes(store.path()), atLimit);
    // A trailing space is still valid JSON, so the size alone is the reason why this file is not
    // read.
    writeBytes(store.path(), atLimit + " ");
    EXPECT_FALSE(store.load());
}

TEST(ShowStore, TheLockFileIsNeverFollowedAndNeverWaitedOnForever)
{
    TemporaryFolder folder;
    ShowStore store(folder / "show.json");
    writeBytes(store.path(), goodShow);
    const fs::path lockFile = folder / ".show.json.lock";

    // A link planted where the lock file goes: refused, and nothing made where it points.
    fs::create_symlink(folder / "elsewhere", lockFile);
    // The link points to a file that does not exist. Opening it with O_CREAT and following the
    // link would create that file, which the check on elsewhere rules out.
    const auto linked = store.update([](Show& show) { return addSnapshot(show, "Linked", 3); });
    ASSERT_FALSE(linked);
    EXPECT_NE(linked.error().find("is a symbolic link"), std::string::npos) << linked.error();
    EXPECT_FALSE(fs::exists(folder / "elsewhere"));
    // The link has to go, so that the holder below can make a real lock file under the same name.
    fs::remove(lockFile);

    // Another program holds the lock: the change gives up after the time-out and changes nothing.
    int ready[2];
    // Carries one byte from the child to the parent, as the sign that the lock is taken.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0)
    {
        // The holder uses flock on the same path as the store, as a second program would, and has
        // its own open file, which is what makes the two locks exclude each other.
        const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT, 0600);
        ::flock(fd, LOCK_EX);
        // Sent after flock has returned, so the parent's read cannot finish before the lock is
        // held. The child then sleeps much longer than the time-out and would end by itself even
        // if nobody killed it.
        [[maybe_unused]] const auto written = ::write(ready[1], "x", 1);
        ::sleep(30);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    // Set after the holder is ready and kept short, so the test does not have to sit through the
    // store's usual waiting time.
    store.setLockTimeout(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    const auto locked = store.update([](Show& show) { return addSnapshot(show, "Blocked", 4); });
    // Taken before the holder is killed, so the clean-up does not count. The kernel drops the lock
    // when the killed process is gone, and waitpid makes sure of that before the last update.
    const auto waited = std::chrono::steady_clock::now() - start;
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_FALSE(locked);
    EXPECT_EQ(store.lastFailure(), ShowStore::Failure::Locked);
    EXPECT_NE(locked.error().find("locked by another program"), std::string::npos) << locked.error();
    // The lower bound shows that the store really waited for the lock. The upper one lies far
    // below the holder's 30 seconds, so the store gave up by itself and did not just outlast the
    // lock.
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::seconds(3));
    // The blocked change left no trace, so applying it again below starts from the same show.
    EXPECT_EQ(readBytes(store.path()), goodShow);
    // Once the holder is gone, the same change goes through.
    EXPECT_TRUE(store.update([](Show& show) { return addSnapshot(show, "Blocked", 4); }));
}

TEST(ShowStore, ASaveByRootKeepsTheOwnerOfTheShowAndItsLockFile)
{
    // chown to another user needs root, so without it the test is reported as skipped and not as
    // passed.
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another user";
    TemporaryFolder folder;
    ShowStore store(folder / "show.json");
    writeBytes(store.path(), goodShow);
    // Plain numbers are enough for chown; no account with these ids has to exist on the machine.
    const uid_t service = 4321;
    const gid_t group = 4322;
    ASSERT_EQ(::chown(store.path().c_str(), service, group), 0);
    // The save replaces the file with one made by root, so it would belong to root if the store
    // did not hand over the old owner and group.
    ASSERT_TRUE(store.update([](Show& show) { return addSnapshot(show, "By root", 5); }));
    // The lock file did not exist before this save, so its owner cannot come from an older lock;
    // it has to be taken from the show file.
    for (const fs::path& file : {store.path(), folder / ".show.json.lock"})
    {
        struct stat info
        {
        };
        ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
        EXPECT_EQ(info.st_uid, service) << file;
        EXPECT_EQ(info.st_gid, group) << file;
    }
}
