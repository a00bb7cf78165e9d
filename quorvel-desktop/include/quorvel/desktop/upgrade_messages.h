#pragma once
// The update questions that an admin's app asks another device of the network.
//
// On a connection with the upgrade protocol id the asking app writes one `UpgradeRequest`
// frame on a bidirectional stream, and the device answers with one `UpgradeReply` frame;
// both sides read with a limit of `UPGRADE_FRAME_LIMIT` bytes. The app answers for itself
// and the agent answers for its machine with the same messages. Wire layouts:
//
//     UpgradeRequest  0 Status | 1 Update (look for a new version now and install it)
//     UpgradeReply    0 State version text, build u64, status UpdateStatus
//                     1 Refused text
//     UpdateStatus    0 Idle | 1 CannotUpdate reason | 2 Looking | 3 Downloading percent u8
//                     4 AsksPerson | 5 Installing | 6 UpToDate | 7 Failed error
//
// An index beyond an enum's variants is a decoding failure.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::desktop {

// The largest question or answer either side reads.
inline constexpr std::size_t UPGRADE_FRAME_LIMIT = 4096;

// What the asking app reports when the device closed the connection as unauthorized: the
// device does not count this one as an admin's.
inline constexpr std::string_view UPGRADE_NOT_ACCEPTED =
    "it does not take updates from this device";

// Log lines of the answering side.
inline constexpr std::string_view UPGRADE_ASKED_BY_NON_ADMIN =
    "a device that is not an admin's asked about updates";
inline constexpr std::string_view UPGRADE_PEER_WITHOUT_PQ_PROOF =
    "refused a device that did not prove its post-quantum key: {}";
inline constexpr std::string_view UPGRADE_ASKED_TO_UPDATE =
    "an admin's device asks this app to update itself";

struct UpgradeRequest {
  struct Status {
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Update {
    friend bool operator==(const Update&, const Update&) = default;
  };

  std::variant<Status, Update> value;

  friend bool operator==(const UpgradeRequest&, const UpgradeRequest&) = default;
};

// A program's own update state, as its update code keeps it.
struct UpdateStatus {
  // Nothing looked for since the program started.
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct CannotUpdate {
    std::string reason;
    friend bool operator==(const CannotUpdate&, const CannotUpdate&) = default;
  };
  struct Looking {
    friend bool operator==(const Looking&, const Looking&) = default;
  };
  struct Downloading {
    std::uint8_t percent = 0;
    friend bool operator==(const Downloading&, const Downloading&) = default;
  };
  // A new version is there and waits for the person at that device.
  struct AsksPerson {
    friend bool operator==(const AsksPerson&, const AsksPerson&) = default;
  };
  struct Installing {
    friend bool operator==(const Installing&, const Installing&) = default;
  };
  // Looked, and there is nothing newer.
  struct UpToDate {
    friend bool operator==(const UpToDate&, const UpToDate&) = default;
  };
  // The last attempt did not work.
  struct Failed {
    std::string error;
    friend bool operator==(const Failed&, const Failed&) = default;
  };

  std::variant<Idle, CannotUpdate, Looking, Downloading, AsksPerson, Installing, UpToDate, Failed>
      value;

  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// How far the answering program is with its own updates.
struct UpgradeState {
  // As `upgrade_version_text` writes it.
  std::string version;
  std::uint64_t build = 0;
  UpdateStatus status;
  friend bool operator==(const UpgradeState&, const UpgradeState&) = default;
};

struct UpgradeReply {
  using State = UpgradeState;
  // Why the device does not answer the question; the app itself never refuses.
  struct Refused {
    std::string reason;
    friend bool operator==(const Refused&, const Refused&) = default;
  };

  std::variant<State, Refused> value;

  friend bool operator==(const UpgradeReply&, const UpgradeReply&) = default;
};

// The version text of a `State` answer: "1.4.2 (build 812)".
std::string upgrade_version_text(std::string_view version, std::uint64_t build);

} // namespace quorvel::desktop
