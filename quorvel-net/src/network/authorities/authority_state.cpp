#include "quorvel/net/network/authorities/authority_state.h"

#include "quorvel/base/log.h"

#include <string>

namespace quorvel::net {

std::shared_ptr<AuthorityState> open_authority_state(const std::filesystem::path& state_dir) {
  auto state = std::make_shared<AuthorityState>();
  state->folder = state_dir;
  base::Result<std::vector<Added>> added = load_added_authorities(state_dir);
  if (!added) {
    base::log::Logger(std::string(AUTHORITIES_LOG_TARGET)).warn("{}", added.error().chain_text());
  } else {
    state->added = std::move(*added);
  }
  return state;
}

} // namespace quorvel::net
