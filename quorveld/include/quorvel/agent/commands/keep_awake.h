#pragma once
// The KeepAwake request and the agent's keep-awake record: whether a peer wants this machine
// awake (remembered in the state file `keep_awake` across restarts), the hold that keeps it so,
// and why it could not be held.

#include "quorvel/proto/agent_messages.h"

#include "quorvel/sys/keep_awake.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::agent {

inline constexpr std::string_view KEEP_AWAKE_FILE = "keep_awake";
inline constexpr std::string_view REMEMBERING_CHOICE = "remembering the choice: {}";

class Awake {
public:
  // The record of an agent with `state_dir` (none without one): wanted when the file is there,
  // and then held at once. Blocks.
  static std::shared_ptr<Awake> load(const std::optional<std::filesystem::path>& state_dir);

  proto::AwakeState state() const;
  // Answers a KeepAwake request: the state as it is without a value; else the choice is
  // remembered first, then held or released. Blocks (files, the system's hold); one change at
  // a time.
  proto::AgentReply change(std::optional<bool> on);

private:
  explicit Awake(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}
  // Takes or releases the hold; needs changing_.
  void apply_locked(bool on);

  const std::optional<std::filesystem::path> file_;
  // Held for the whole of a change, so that changes never interleave.
  std::mutex changing_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  bool wanted_ = false;
  std::unique_ptr<sys::KeepAwakeHold> hold_;
  std::optional<std::string> problem_;
};

} // namespace quorvel::agent
