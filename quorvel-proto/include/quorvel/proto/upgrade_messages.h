#pragma once
// The update questions that an admin's device asks another device of the network, and the
// update status that every program keeps of itself.
//
// On a connection with the upgrade protocol id the asking device writes one `UpgradeRequest`
// frame on a bidirectional stream, and the device answers with one `UpgradeReply` frame;
// both sides read with a limit of `UPGRADE_FRAME_LIMIT` bytes. The app answers for itself
// and the agent answers for its machine with the same messages. Wire layouts:
//
//     UpgradeRequest  0 Status | 1 Update (look for a new version now and install it)
//     UpgradeReply    0 State version text, build u64, status UpdateStatus
//                     1 Refused text
//     UpdateStatus    0 Ready | 1 Cannot reason | 2 Looking | 3 Downloading percent u8
//                     4 Asking | 5 Installing | 6 Newest | 7 Failed error
//
// An index beyond an enum's variants is a decoding failure; bytes after a message are not
// read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::proto {

// The largest question or answer either side reads.
inline constexpr std::size_t UPGRADE_FRAME_LIMIT = 4096;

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

// How far a program's own update has come.
struct UpdateStatus {
  // Updates are possible; none runs.
  struct Ready {
    friend bool operator==(const Ready&, const Ready&) = default;
  };
  // This program cannot be updated from afar; the text says why.
  struct Cannot {
    std::string text;
    friend bool operator==(const Cannot&, const Cannot&) = default;
  };
  // Asking the update service for an offer.
  struct Looking {
    friend bool operator==(const Looking&, const Looking&) = default;
  };
  struct Downloading {
    std::uint8_t percent = 0;
    friend bool operator==(const Downloading&, const Downloading&) = default;
  };
  // A new version is there and waits for the person at that device.
  struct Asking {
    friend bool operator==(const Asking&, const Asking&) = default;
  };
  struct Installing {
    friend bool operator==(const Installing&, const Installing&) = default;
  };
  // The last attempt found nothing newer.
  struct Newest {
    friend bool operator==(const Newest&, const Newest&) = default;
  };
  // The last attempt failed; the text is the failure with its causes.
  struct Failed {
    std::string text;
    friend bool operator==(const Failed&, const Failed&) = default;
  };

  std::variant<Ready, Cannot, Looking, Downloading, Asking, Installing, Newest, Failed> value;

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
  // Why the device does not answer the question; neither the app nor the agent refuses so.
  struct Refused {
    std::string reason;
    friend bool operator==(const Refused&, const Refused&) = default;
  };

  std::variant<State, Refused> value;

  friend bool operator==(const UpgradeReply&, const UpgradeReply&) = default;
};

// The version text of a `State` answer: "1.4.2 (build 812)".
std::string upgrade_version_text(std::string_view version, std::uint64_t build);

} // namespace quorvel::proto
