#pragma once
// The rules log: the file in a device's state folder in which the keeper of a network's signed
// rules keeps what it verified, so that a restart starts from there.
//
// The file holds one `SavedRules` in the compact encoding, with nothing around it:
//
//     SavedRules  control [32], network_name bytes, ticket_anchor (number u64, head [32])?,
//                 headers [SignedHeader], document bytes, directory bytes, claims [Claim],
//                 own_claim (place Place, proof ClaimProof)?, seals [Seal]
//
// A reader sees the old file or the new one, never part of one.

#include "quorvel/proto/signed_rules.h"
#include "quorvel/proto/waiting_device.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

inline constexpr std::string_view RULES_LOG_FILE_NAME = "signed_rules";

// The version a device that has no rules yet may start from, as its join ticket names it.
struct TicketAnchor {
  std::uint64_t number = 0;
  proto::Bytes32 head{};

  friend bool operator==(const TicketAnchor&, const TicketAnchor&) = default;
};

// The proof with which this device joined.
struct OwnClaim {
  proto::Place place = proto::Place::Machine;
  proto::ClaimProof proof;

  friend bool operator==(const OwnClaim&, const OwnClaim&) = default;
};

struct SavedRules {
  // The control plane whose network these rules are.
  proto::EndpointId control;
  // The document name of the first version the keeper took.
  base::Bytes network_name;
  std::optional<TicketAnchor> ticket_anchor;
  // Every kept version, oldest first; empty while the keeper has no rules.
  std::vector<proto::SignedHeader> headers;
  // The newest version's document, and the people directory (empty when the device has none).
  base::Bytes document;
  base::Bytes directory;
  std::vector<proto::Claim> claims;
  std::optional<OwnClaim> own_claim;
  std::vector<proto::Seal> seals;

  friend bool operator==(const SavedRules&, const SavedRules&) = default;
};

// Replaces the file `file_name` (always `RULES_LOG_FILE_NAME`) in `folder` with the encoding of
// `log`: written whole to `file_name` with ".new" appended beside it (what an earlier save left
// there is removed first), flushed to disk, and renamed over the old file. The folder is made
// when it is missing. Fails with kind InvalidData when a text of `log` is not UTF-8; with the
// system's error in context "creating <folder>" when the folder cannot be made, in context
// "creating <path of the .new file>" when that file cannot be created, as it is when it cannot
// be written, and in context "writing <path>" when the rename fails. On failure the old file
// stays as it was, and the ".new" file is left until the next save.
base::Result<void> write_rules_log_file(const std::filesystem::path& folder,
                                        std::string_view file_name, const SavedRules& log);
// The same with the log's encoding given.
base::Result<void> write_rules_log_bytes(const std::filesystem::path& folder,
                                         std::string_view file_name, base::ByteView bytes);

} // namespace quorvel::mesh
