#pragma once
// The messages of the update service, with which devices fetch the newest release of their
// target and its installer from their network's control plane, and the release tool publishes
// new releases.
//
// Each request is one frame on a fresh bidirectional stream. `Latest` is a request-answer
// exchange; `Download` is answered `Sending` and then the installer's bytes on the same
// stream; `Publish` is answered `Ready`, the publisher then sends the installer's bytes, and
// the service answers `Published` once it has stored and checked them. Any request may be
// answered `Refused`. Wire layouts, fields in order:
//
//     Release         target, version, build u64, size u64, sha256 [32 bytes]
//     SignedRelease   release Release, sig bytes
//     ChannelRelease  channel UpdateChannel, signed SignedRelease, channel_sig bytes
//     UpdateRequest   0 Latest target | 1 Download target, sha256 [32 bytes]
//                     2 Publish SignedRelease | 3 Offer target | 4 Stored build u64
//                     5 Promote [SignedRelease]
//     UpdateReply     0 Latest SignedRelease? | 1 Sending | 2 Ready | 3 Published
//                     4 Refused reason | 5 Offer ChannelRelease? | 6 Stored [SignedRelease]
//
// A request index above 5 or a reply index above 6 is a decoding failure.

#include "quorvel/proto/codec.h"
#include "quorvel/proto/control_request.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::proto {

// Refusals of downloads.
inline constexpr std::string_view UPDATE_TOO_MANY_DOWNLOADS =
    "too many downloads right now; try again later";
inline constexpr std::string_view UPDATE_NEWER_VERSION =
    "there is a newer version by now; check again";
inline constexpr std::string_view UPDATE_NO_SUCH_TARGET = "no such target";
// Refusals of publishing.
inline constexpr std::string_view UPDATE_PUBLISH_BUSY = "another release is being published";
inline constexpr std::string_view UPDATE_NOT_SIGNED = "not signed with the release key";
inline constexpr std::string_view UPDATE_NOT_THE_SIGNED_FILE =
    "the file is not the one that was signed";
inline constexpr std::string_view UPDATE_FILE_ENDED_EARLY = "the file ended early";

// A stored installer.
struct Release {
  // Such as "windows-x86_64".
  std::string target;
  std::string version;
  std::uint64_t build = 0;
  // Bytes of the installer.
  std::uint64_t size = 0;
  // The SHA-256 of the installer.
  std::array<std::uint8_t, 32> sha256{};

  friend bool operator==(const Release&, const Release&) = default;
};

struct SignedRelease {
  Release release;
  // The release key's signature over the release.
  std::vector<std::uint8_t> sig;

  friend bool operator==(const SignedRelease&, const SignedRelease&) = default;
};

// A release that the release key put on a channel.
struct ChannelRelease {
  UpdateChannel channel = UpdateChannel::Dev;
  SignedRelease signed_release;
  // The release key's signature that puts the release on the channel.
  std::vector<std::uint8_t> channel_sig;

  friend bool operator==(const ChannelRelease&, const ChannelRelease&) = default;
};

struct UpdateRequest {
  // The newest release of the target.
  struct Latest {
    std::string target;
    friend bool operator==(const Latest&, const Latest&) = default;
  };
  // The installer with this digest.
  struct Download {
    std::string target;
    std::array<std::uint8_t, 32> sha256{};
    friend bool operator==(const Download&, const Download&) = default;
  };
  using Publish = SignedRelease;
  // The roles of the last three belong to the update service.
  struct Offer {
    std::string target;
    friend bool operator==(const Offer&, const Offer&) = default;
  };
  struct Stored {
    std::uint64_t build = 0;
    friend bool operator==(const Stored&, const Stored&) = default;
  };
  struct Promote {
    std::vector<SignedRelease> releases;
    friend bool operator==(const Promote&, const Promote&) = default;
  };

  std::variant<Latest, Download, Publish, Offer, Stored, Promote> value;

  friend bool operator==(const UpdateRequest&, const UpdateRequest&) = default;
};

struct UpdateReply {
  struct Latest {
    // Absent when the target has no release.
    std::optional<SignedRelease> release;
    friend bool operator==(const Latest&, const Latest&) = default;
  };
  // The installer's bytes follow on the stream.
  struct Sending {
    friend bool operator==(const Sending&, const Sending&) = default;
  };
  // The service waits for the installer's bytes.
  struct Ready {
    friend bool operator==(const Ready&, const Ready&) = default;
  };
  struct Published {
    friend bool operator==(const Published&, const Published&) = default;
  };
  struct Refused {
    std::string reason;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  struct Offer {
    std::optional<ChannelRelease> release;
    friend bool operator==(const Offer&, const Offer&) = default;
  };
  struct Stored {
    std::vector<SignedRelease> releases;
    friend bool operator==(const Stored&, const Stored&) = default;
  };

  std::variant<Latest, Sending, Ready, Published, Refused, Offer, Stored> value;

  friend bool operator==(const UpdateReply&, const UpdateReply&) = default;
};

} // namespace quorvel::proto
