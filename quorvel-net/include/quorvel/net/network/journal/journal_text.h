#pragma once
// The text of the change journal `network-changes.json`: a JSON array of the entries in their
// order, each tagged by its kind's name, pretty-printed with two spaces a level and no line
// break after the final "]":
//
//     [
//       "Firewall",
//       {
//         "KillSwitch": {
//           "lan": true,
//           "allow": [
//             "192.0.2.1"
//           ],
//           "own": [
//             [
//               "198.18.16.0",
//               20
//             ]
//           ]
//         }
//       }
//     ]
//
// A payload-less kind is its bare name; File is {"File": {"path", "before" (null when absent),
// "after"}}, ExitRoutes {"ExitRoutes": {"bypass": [...]}}, FilterToken {"FilterToken": text}.
//
// Reading also takes members in any order (unknown ones ignored, `before` missing as absent),
// a payload-less kind as {"Firewall": null}, and a payload as an array of its fields in order.
// It refuses anything after the array, an unknown kind, a missing field, a member given twice,
// a text that is not an IP address, a prefix length outside 0 to 255, nesting deeper than
// 128 levels and text that is not UTF-8.

#include "quorvel/net/network/journal/changes.h"

#include "quorvel/base/error.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::net {

inline constexpr std::size_t MAX_JOURNAL_DEPTH = 128;

inline constexpr std::string_view PATH_NOT_UTF8 = "path contains invalid UTF-8 characters";

// Fails (kind InvalidData) with `PATH_NOT_UTF8` for a File path that is not UTF-8, or the
// writer's message for other text that is not.
base::Result<std::string> format_change_journal(std::span<const Change> changes);

// Fails (kind InvalidData) with a message that names what is wrong.
base::Result<std::vector<Change>> parse_change_journal(std::string_view text);

} // namespace quorvel::net
