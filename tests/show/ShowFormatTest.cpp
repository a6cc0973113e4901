// Show files as text: the layout they are written in, what a round trip keeps, and the rules a show
// in memory must keep to be saved.
#include "show/ShowFormat.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{
// Sorts before monitorWorld. The written layout lists the units in that order although
// unorderedShow gives them the other way round.
const std::string stageLeft = "02:00:7f:1f:00:09";
const std::string monitorWorld = "02:00:7f:1f:00:15";

// Keys out of order, a unit given by its channels only, channels and mutes not in canonical form.
const char* const unorderedShow = R"({"active": "Act 1", "format": 1,
 "snapshots": {"Act 1": {"units": {"02:00:7f:1f:00:09": {"attenuationCode": 25, "muted": [3, 1]}},
                         "taken": "2026-12-16T03:10:00.123Z"}},
 "groups": {"Subs": {"members": [{"unit": "02:00:7f:1f:00:09", "channels": "4,3,2,1"},
                                 {"unit": "02:00:7f:1f:00:15"}]}},
 "units": {"02:00:7f:1f:00:15": {"label": "Monitor World", "deviceType": 4, "address": "127.31.0.21"},
           "02:00:7f:1f:00:09": {"label": "Stage Left", "channels": 16, "address": "127.31.0.9",
                                 "note": "downstage"}}})";

// Compared byte for byte, so spaces and the final line break count. It is unorderedShow with the
// gaps filled: device type 2 from 16 channels, 24 channels from device type 4, empty notes and
// "all" for a member without channels.
const char* const documentedLayout = R"({
  "format": 1,
  "units": {
    "02:00:7f:1f:00:09": {
      "label": "Stage Left",
      "deviceType": 2,
      "channels": 16,
      "address": "127.31.0.9",
      "note": "downstage"
    },
    "02:00:7f:1f:00:15": {
      "label": "Monitor World",
      "deviceType": 4,
      "channels": 24,
      "address": "127.31.0.21",
      "note": ""
    }
  },
  "groups": {
    "Subs": {
      "members": [
        {"unit": "02:00:7f:1f:00:09", "channels": "1-4"},
        {"unit": "02:00:7f:1f:00:15", "channels": "all"}
      ],
      "note": ""
    }
  },
  "snapshots": {
    "Act 1": {
      "taken": "2026-12-16T03:10:00.123Z",
      "note": "",
      "units": {
        "02:00:7f:1f:00:09": {"muted": [1, 3], "attenuationCode": 25}
      }
    }
  },
  "active": "Act 1"
}
)";

// Throws instead of asserting, because a fatal gtest assertion cannot be used in a function that
// returns a value. The parse error becomes the text of the failed test.
Show parsed(const std::string& text)
{
    const auto show = ShowFormat::parse(text, "show.json");
    if (!show)
        throw std::runtime_error(show.error());
    return show.value();
}
} // namespace

// Parses the untidy show, checks the values that had to be derived or sorted, and then compares
// the written text with the documented one.
TEST(ShowFormat, ReadsWhatUsersWriteAndWritesTheDocumentedLayout)
{
    const Show show = parsed(unorderedShow);
    ASSERT_EQ(show.units.size(), 2u);
    EXPECT_EQ(show.units.at(stageLeft).deviceType, 2); // from its 16 channels
    EXPECT_EQ(show.units.at(monitorWorld).channels, 24);
    const auto& members = show.groups.at("Subs").members;
    ASSERT_EQ(members.size(), 2u);
    // Given as "4,3,2,1". Parsing puts the channels in ascending order, which is why they can be
    // written as the range 1-4; the mutes below go from 3, 1 to 1, 3 likewise.
    EXPECT_EQ(members[0].channels, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(members[1].channels.empty()); // "all", the default
    EXPECT_EQ(show.snapshots.at("Act 1").units.at(stageLeft).muted, (std::vector<int>{1, 3}));
    EXPECT_EQ(show.snapshots.at("Act 1").units.at(stageLeft).attenuationCode, 25);
    EXPECT_EQ(show.active, "Act 1");

    EXPECT_EQ(ShowFormat::serialize(show), documentedLayout);
    // The documented layout is a fixed point: reading and writing it changes nothing.
    EXPECT_EQ(ShowFormat::serialize(parsed(documentedLayout)), documentedLayout);
    // An empty show still writes all five keys, so a new file shows its user where things go.
    EXPECT_EQ(ShowFormat::serialize(Show{}),
              "{\n  \"format\": 1,\n  \"units\": {},\n  \"groups\": {},\n  \"snapshots\": {},\n"
              "  \"active\": \"\"\n}\n");

    EXPECT_EQ(ShowFormat::channelsText({}), "all");
    // Neighbouring channels join into a range and a gap starts a new part: 1 to 4 become 1-4 and 7
    // stands alone. Two neighbours are enough for a range, as 5-6 shows next.
    EXPECT_EQ(ShowFormat::channelsText({1, 2, 3, 4, 7}), "1-4,7");
    EXPECT_EQ(ShowFormat::channelsText({5, 6, 24}), "5-6,24");
}

// The first save may tidy what a user wrote, so the source text is not compared. What counts is
// that saving the tidied text again gives the same bytes.
TEST(ShowFormat, GoodFilesComeBackTheSameFromASecondRoundTrip)
{
    const char* const files[] = {
        "{}",
        R"({"format": 1})",
        // Unknown keys at every level, nested values among them, kept in their order after the known ones.
        R"({"zeta": {"b": [1, {"c": null}], "a": 0.1}, "format": 1, "alpha": [[]],
            "units": {"02:00:7f:1f:00:09": {"extraUnit": true, "deviceType": 2, "rack": {"slot": 3}}},
            "groups": {"G": {"colour": "red", "members": [{"unit": "02:00:7f:1f:00:09", "fade": 1.5e3}]}},
            "snapshots": {"S": {"by": "Ana", "units": {"02:00:7f:1f:00:09":
                {"muted": [], "attenuationCode": 0, "ramp": {"ms": 200}}}}}})",
        // Names that need escaping, in JSON and in JSON pointers; text beyond ASCII.
        R"({"units": {"02:00:7f:1f:00:15": {"label": "Bühne \"links\" 🎤", "deviceType": 4}},
            "groups": {"A/B ~1": {"members": [{"unit": "02:00:7f:1f:00:15", "channels": "24,17-23,1"},
                                              {"unit": "02:00:7f:1f:00:15", "channels": "1-24"}]},
                       "Empty": {}, "None": {"members": []}},
            "snapshots": {"No units": {"units": {}}}})",
        R"({"units": {"02:00:7f:1f:00:15": {"deviceType": 4, "channels": 24, "address": ""}},
            "snapshots": {"Loud": {"units": {"02:00:7f:1f:00:15": {"muted": [24, 1], "attenuationCode": 255}}},
                          "Quiet": {"units": {"02:00:7f:1f:00:15": {"muted": [], "attenuationCode": 0}}}},
            "active": ""})",
    };
    for (const char* file : files)
    {
        SCOPED_TRACE(file);
        const auto first = ShowFormat::parse(file, "show.json");
        ASSERT_TRUE(first) << first.error();
        const std::string written = ShowFormat::serialize(first.value());
        const std::string again = ShowFormat::serialize(parsed(written));
        EXPECT_EQ(again, written);
        EXPECT_EQ(written.back(), '\n');
        // Only the unknown keys at the top level are compared here; those further down are checked
        // below for one file.
        EXPECT_EQ(parsed(written).extra, first.value().extra);
    }

    // The unknown keys come back as they were, in their order, after the known ones.
    const Show show = parsed(files[2]);
    EXPECT_EQ(show.extra.dump(), R"({"zeta":{"b":[1,{"c":null}],"a":0.1},"alpha":[[]]})");
    EXPECT_EQ(show.units.begin()->second.extra.dump(), R"({"extraUnit":true,"rack":{"slot":3}})");
    EXPECT_EQ(show.groups.at("G").extra.dump(), R"({"colour":"red"})");
    // The value is kept, not its spelling: 1.5e3 is read as a floating-point number and written as
    // 1500.0.
    EXPECT_EQ(show.groups.at("G").members[0].extra.dump(), R"({"fade":1500.0})");
    EXPECT_EQ(show.snapshots.at("S").extra.dump(), R"({"by":"Ana"})");
    EXPECT_EQ(show.snapshots.at("S").units.begin()->second.extra.dump(), R"({"ramp":{"ms":200}})");
    const std::string written = ShowFormat::serialize(show);
    // In the source zeta stands before format and alpha after it. Written, both follow the last
    // known key, and zeta still precedes alpha, so they are not sorted by name.
    EXPECT_LT(written.find("\"active\""), written.find("\"zeta\""));
    EXPECT_LT(written.find("\"zeta\""), written.find("\"alpha\""));
    // A member stays on one line with its unknown key last. The source gave no channels, so the
    // default is written out.
    EXPECT_NE(written.find(R"({"unit": "02:00:7f:1f:00:09", "channels": "all", "fade": 1500.0})"),
              std::string::npos)
        << written;
}

// Each case takes a copy of a valid show, breaks one thing through its change function and
// compares the whole message, path included.
TEST(ShowFormat, ShowsInMemoryThatBreakARuleAreRefusedWithThePathOfTheKey)
{
    const Show base = parsed(documentedLayout);
    // If the base were already invalid, the cases could fail for a reason other than their own
    // change.
    ASSERT_EQ(ShowFormat::validate(base), std::nullopt);

    struct Case
    {
        // Names the case in a failure's trace and has no part in the check.
        const char* breaks;
        std::function<void(Show&)> change;
        const char* message;
    };
    // Erasing a unit leaves both a group and a snapshot naming it; the expected message is the
    // group's, so the order of the checks is part of what is tested.
    const Case cases[] = {
        {"mutes out of order",
         [](Show& s) {
             // The same order is accepted in a file, where parsing sorts it. A show in memory is
             // not sorted on the way out, so it has to be in order already.
             s.snapshots["Act 1"].units[stageLeft].muted = {3, 1};
         },
         "/snapshots/Act 1/units/02:00:7f:1f:00:09/muted: channels must be listed in ascending order"},
        {"a mute beyond the unit",
         [](Show& s) {
             // Channel 16 is the last one of this unit and passes; the message names 17 alone.
             s.snapshots["Act 1"].units[stageLeft].muted = {16, 17};
         },
         "/snapshots/Act 1/units/02:00:7f:1f:00:09/muted: channel 17 does not exist: Stage Left "
         "(02:00:7f:1f:00:09) has channels 1 to 16"},
        {"a member channel beyond the unit", [](Show& s) { s.groups["Subs"].members[0].channels = {17}; },
         "/groups/Subs/members/0/channels: channel 17 does not exist: Stage Left (02:00:7f:1f:00:09) has "
         "channels 1 to 16"},
        {"a member channel twice",
         [](Show& s) {
             // Equal neighbours are reported as a duplicate and not as a wrong order.
             s.groups["Subs"].members[1].channels = {2, 2};
         },
         "/groups/Subs/members/1/channels: channel 2 is listed twice"},
        {"a member that is no unit",
         [](Show& s) {
             // The group is made by this access, so the new member has index 0. A slash in a name
             // is written as ~1 in a JSON pointer, which turns A/B into A~1B.
             s.groups["A/B"].members.push_back({"02:00:7f:1f:00:99", {}});
         },
         "/groups/A~1B/members/0/unit: 02:00:7f:1f:00:99 is not a unit of this show"},
        {"a unit removed while a group and a snapshot name it", [](Show& s) { s.units.erase(stageLeft); },
         "/groups/Subs/members/0/unit: 02:00:7f:1f:00:09 is not a unit of this show"},
        {"an upper-case MAC", [](Show& s) { s.units["02:00:7F:1F:00:10"] = s.units[stageLeft]; },
         "/units/02:00:7F:1F:00:10: \"02:00:7F:1F:00:10\" is not a MAC address in lower case, such as "
         "02:4b:49:00:00:09"},
        {"channels against the device type", [](Show& s) { s.units[monitorWorld].channels = 16; },
         "/units/02:00:7f:1f:00:15/channels: 16 channels do not match device type 4 (24 channels)"},
        {"another kind of device", [](Show& s) { s.units[monitorWorld].deviceType = 3; },
         "/units/02:00:7f:1f:00:15/deviceType: device type 3 is not an Oru unit (2: 16 channels, 4: 24 "
         "channels)"},
        {"a host name for an address", [](Show& s) { s.units[stageLeft].address = "stage.local"; },
         "/units/02:00:7f:1f:00:09/address: \"stage.local\" is not an IPv4 address such as 192.168.1.20"},
        {"an active snapshot that is gone", [](Show& s) { s.snapshots.erase("Act 1"); },
         "/active: no snapshot is named \"Act 1\""},
        {"an unnamed group", [](Show& s) { s.groups[""]; }, "/groups/: a group needs a name"},
        {"an unknown key named like a known one", [](Show& s) { s.groups["Subs"].extra["note"] = "x"; },
         "/groups/Subs: the unknown keys kept include \"note\", a known key"},
        {"unknown keys that are no object", [](Show& s) { s.extra = nlohmann::ordered_json::array(); },
         "unknown keys must be kept in an object, found an array"},
        {"a newer format", [](Show& s) { s.format = 2; },
         "/format: format 2 is newer than this version understands (1)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.breaks);
        // A fresh copy each time, so one case's damage does not reach the next.
        Show show = base;
        c.change(show);
        EXPECT_EQ(ShowFormat::validate(show).value_or("(accepted)"), c.message);
    }
}
