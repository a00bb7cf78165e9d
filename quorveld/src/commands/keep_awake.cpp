#include "quorvel/agent/commands/keep_awake.h"

#include "quorvel/agent/commands/exec_request.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/log.h"

#include <fmt/format.h>

namespace quorvel::agent {

std::shared_ptr<Awake> Awake::load(const std::optional<std::filesystem::path>& state_dir) {
  std::optional<std::filesystem::path> file;
  if (state_dir) {
    file = *state_dir / std::string(KEEP_AWAKE_FILE);
  }
  std::shared_ptr<Awake> awake(new Awake(file));
  std::error_code failed;
  if (file && std::filesystem::exists(*file, failed)) {
    std::lock_guard change(awake->changing_);
    awake->apply_locked(true);
  }
  return awake;
}

proto::AwakeState Awake::state() const {
  std::lock_guard lock(mu_);
  return proto::AwakeState{.on = wanted_, .problem = problem_};
}

void Awake::apply_locked(bool on) {
  if (!on) {
    std::unique_ptr<sys::KeepAwakeHold> released;
    std::lock_guard lock(mu_);
    released = std::move(hold_);
    problem_.reset();
    wanted_ = false;
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (hold_) {
      return;
    }
  }
  // The system's answer can take a moment: asked without the state's lock.
  base::Result<std::unique_ptr<sys::KeepAwakeHold>> hold = sys::begin_keep_awake();
  std::lock_guard lock(mu_);
  wanted_ = true;
  if (hold) {
    hold_ = std::move(*hold);
    problem_.reset();
  } else {
    problem_ = hold.error().chain_text();
    base::log::Logger("quorveld::awake").warn("the machine may go to sleep: {}", *problem_);
  }
}

proto::AgentReply Awake::change(std::optional<bool> on) {
  if (!on) {
    return proto::AgentReply{state()};
  }
  std::lock_guard change(changing_);
  if (file_) {
    base::Result<void> remembered{};
    if (*on) {
      remembered = sys::write_state_file(*file_, base::ByteView(), sys::FileSecrecy::Secret);
    } else {
      std::error_code failed;
      std::filesystem::remove(*file_, failed);
      if (failed) {
        remembered = base::Error(failed.message());
      }
    }
    if (!remembered) {
      return error_reply(proto::AgentErrorCode::Io, fmt::format(fmt::runtime(REMEMBERING_CHOICE),
                                                                remembered.error().chain_text()));
    }
  }
  apply_locked(*on);
  return proto::AgentReply{state()};
}

} // namespace quorvel::agent
