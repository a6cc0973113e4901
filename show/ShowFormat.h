#pragma once

#include "protocol/ValueResult.h"
#include "show/Show.h"

#include <optional>
#include <string>
#include <vector>

// The show file: one JSON object, written with a two-space indent, one unit per block, known keys in
// a fixed order followed by unknown keys in the order they were read, maps sorted by key:
//
// {
//   "format": 1,
//   "units": {
//     "02:00:7f:1f:00:09": {
//       "label": "Stage Left",
//       "deviceType": 2,
//       "channels": 16,
//       "address": "127.31.0.9",
//       "note": "downstage"
//     },
//     "02:00:7f:1f:00:15": {
//       "label": "Monitor World",
//       "deviceType": 4,
//       "channels": 24,
//       "address": "127.31.0.21",
//       "note": ""
//     }
//   },
//   "groups": {
//     "Subs": {
//       "members": [
//         {"unit": "02:00:7f:1f:00:09", "channels": "1-4"},
//         {"unit": "02:00:7f:1f:00:15", "channels": "all"}
//       ],
//       "note": ""
//     }
//   },
//   "snapshots": {
//     "Act 1": {
//       "taken": "2026-12-16T03:10:00.123Z",
//       "note": "",
//       "units": {
//         "02:00:7f:1f:00:09": {"muted": [1, 3], "attenuationCode": 25}
//       }
//     }
//   },
//   "active": "Act 1"
// }
//
// Rules, each refused with the JSON pointer of the offending key:
// - "format" is an integer, 1 when left out; a newer format than Show::currentFormat is refused whole.
// - "units" are keyed by lower-case MAC; "deviceType" 2 or 4 and "channels" 16 or 24 must agree (one of
//   them may be left out); "address" is "" or an IPv4 address; "label" and "note" are text.
// - A group member's "unit" is a unit of the show; its "channels" ("3", "1,2,5-8" or "all", the
//   default) exist on that unit and are written back in range form ("1-4,7").
// - A snapshot's "units" are units of the show, each with "muted" (channels of that unit) and
//   "attenuationCode" (0..255, -0.5 dB per step); both are required, so a recall never guesses a level.
// - "active" is "" or the name of a snapshot. Group and snapshot names are not empty.
// - Every value has its type; a key appears at most once in an object; unknown keys are kept.
namespace ShowFormat
{
// Parses and validates. Bad JSON is refused as "FILE:LINE:COLUMN: what", a rule break as
// "FILE: /json/pointer: what", e.g. "show.json: /groups/Subs/members/1/channels: channel 25 does not
// exist ...".
ValueResult<Show> parse(const std::string& text, const std::string& fileName);
// Two-space indent, stable key order, trailing newline. Always writes Show::currentFormat.
std::string serialize(const Show& show);

// The rules above applied to a show in memory (channels and muted lists sorted, each once): the
// first rule broken as "/json/pointer: what", or nothing when the show can be saved as it is.
std::optional<std::string> validate(const Show& show);

// A group member's channels as the file writes them: "all" for none, else ranges such as "1-4,7".
std::string channelsText(const std::vector<int>& channels);
// A MAC as units are keyed: six pairs of lower-case hex digits joined by ':'.
bool isUnitKey(const std::string& mac);
// "/snapshots/Act 1" from {"snapshots", "Act 1"}, with '~' and '/' escaped as JSON pointers need.
std::string pointer(const std::vector<std::string>& tokens);
} // namespace ShowFormat
