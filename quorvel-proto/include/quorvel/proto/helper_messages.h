#pragma once
// The messages of the update helper's pipe, on which the app and the agent ask the privileged
// helper to install a signed release or to set up this computer's network. A caller writes
// one request frame and reads answer frames until its request is finished. Wire layouts:
//
//     HelperRequest  0 InstallUpdate SignedRelease | 1 MacOnly | 2 SetUpNetwork account text
//     HelperAnswer   0 SendFile | 1 InstallerStarted process u32 | 2 Done | 3 Reserved
//                    4 Failed text | 5 ProveIdentity number u64
//
// After SendFile the caller writes exactly the release's `size` raw bytes of the installer.

#include "quorvel/proto/update_messages.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::proto {

// The helper's Failed texts with a meaning of their own for the caller.
inline constexpr std::string_view HELPER_ALREADY_NEWER =
    "this computer already has this version or a newer one";
inline constexpr std::string_view HELPER_BUSY = "another update is being installed";

struct HelperRequest {
  using InstallUpdate = SignedRelease;
  struct MacOnly {
    friend bool operator==(const MacOnly&, const MacOnly&) = default;
  };
  struct SetUpNetwork {
    // The account of the person who asks.
    std::string account;
    friend bool operator==(const SetUpNetwork&, const SetUpNetwork&) = default;
  };

  std::variant<InstallUpdate, MacOnly, SetUpNetwork> value;

  friend bool operator==(const HelperRequest&, const HelperRequest&) = default;
};

struct HelperAnswer {
  // The helper is ready for the installer's bytes.
  struct SendFile {
    friend bool operator==(const SendFile&, const SendFile&) = default;
  };
  struct InstallerStarted {
    // 0 when the helper cannot read it.
    std::uint32_t process = 0;
    friend bool operator==(const InstallerStarted&, const InstallerStarted&) = default;
  };
  struct Done {
    friend bool operator==(const Done&, const Done&) = default;
  };
  struct Reserved {
    friend bool operator==(const Reserved&, const Reserved&) = default;
  };
  struct Failed {
    std::string text;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct ProveIdentity {
    std::uint64_t number = 0;
    friend bool operator==(const ProveIdentity&, const ProveIdentity&) = default;
  };

  std::variant<SendFile, InstallerStarted, Done, Reserved, Failed, ProveIdentity> value;

  friend bool operator==(const HelperAnswer&, const HelperAnswer&) = default;
};

} // namespace quorvel::proto
