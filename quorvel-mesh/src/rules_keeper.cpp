#include "quorvel/mesh/rules_keeper.h"

#include "quorvel/mesh/rules_hashes.h"

#include "quorvel/proto/codec.h"

#include "quorvel/base/state_file.h"

#include "refusal.h"

#include <algorithm>
#include <iterator>

namespace quorvel::mesh {
namespace {

std::uint64_t newest_number_of(const std::vector<proto::SignedHeader>& headers) {
  return headers.empty() ? 0 : headers.back().header.number;
}

} // namespace

std::optional<std::uint64_t> newest_rules_number(RulesKeeper& keeper) {
  const std::lock_guard lock(keeper.state_mutex);
  const KeeperState& state = keeper.state;
  if (state.rules) {
    return state.rules->newest_number();
  }
  if (state.ticket_anchor) {
    const std::uint64_t number = state.ticket_anchor->number;
    return number == 0 ? 0 : number - 1;
  }
  return std::nullopt;
}

base::Result<void> check_received_rules_versions(RulesKeeper& keeper,
                                                 const proto::SignedHeader& received) {
  const std::lock_guard lock(keeper.state_mutex);
  const KeeperState& state = keeper.state;
  if (state.rules) {
    return check_received_header(state.rules->headers, received);
  }
  const auto& anchor = state.ticket_anchor;
  if (anchor && anchor->number == received.header.number &&
      anchor->head == hash_rules_header(received.header)) {
    return {};
  }
  return detail::refusal(NOT_ASKED_FOR);
}

base::Result<bool> store_fetched_rules(RulesKeeper& keeper, const proto::TrustState& fetched,
                                       const SaveRulesForNetwork& save) {
  std::shared_ptr<const Known> current;
  {
    const std::lock_guard lock(keeper.state_mutex);
    current = keeper.state.rules;
  }
  if (current) {
    const std::uint64_t newest = current->newest_number();
    const proto::SignedHeader* previous = &current->newest();
    for (const proto::SignedHeader& header : fetched.headers) {
      if (header.header.number <= newest) {
        continue;
      }
      const auto& signers = previous->header.signers;
      if (std::find(signers.begin(), signers.end(), header.by) == signers.end()) {
        return detail::refusal_of_kind(base::ErrorKind::PermissionDenied, ONLY_FROM_CONTROL);
      }
      previous = &header;
    }
  }
  return save(keeper, fetched);
}

base::Result<void> save_rules_log(RulesKeeper& keeper, KeeperState& state) {
  std::optional<std::filesystem::path> folder;
  {
    const std::lock_guard lock(keeper.folder_mutex);
    folder = keeper.folder;
  }
  if (!folder) {
    return {};
  }
  if (state.load_problem) {
    return detail::refusal(SAVED_RULES_DAMAGED, *state.load_problem);
  }
  const std::uint64_t newest = state.rules ? state.rules->newest_number() : 0;
  if (const auto saved = read_rules_log_file(*folder, RULES_LOG_FILE_NAME, keeper.control);
      saved && saved->network_name == state.network_name &&
      newest_number_of(saved->headers) > newest) {
    state.saved = true;
    return {};
  }
  if (auto written =
          write_rules_log_file(*folder, RULES_LOG_FILE_NAME, rules_log_record(keeper, state));
      !written) {
    return written;
  }
  state.saved = true;
  return {};
}

bool offer_newest_to_peer(RulesKeeper& keeper, const proto::EndpointId& peer,
                          base::Clock::time_point now) {
  std::uint64_t newest = 0;
  {
    const std::lock_guard lock(keeper.state_mutex);
    if (!keeper.state.rules) {
      return false;
    }
    newest = keeper.state.rules->newest_number();
  }
  const std::lock_guard lock(keeper.offers_mutex);
  std::erase_if(keeper.offers,
                [now](const auto& offer) { return now - offer.second.at >= RULES_OFFER_INTERVAL; });
  const auto offered = keeper.offers.find(peer);
  if (offered != keeper.offers.end() && offered->second.number == newest) {
    return false;
  }
  keeper.offers[peer] = RulesOffer{newest, now};
  return true;
}

std::optional<std::string> rules_problem_text(RulesKeeper& keeper) {
  const std::lock_guard lock(keeper.state_mutex);
  return keeper.state.load_problem ? keeper.state.load_problem : keeper.state.problem;
}

SavedRules rules_log_record(const RulesKeeper& keeper, const KeeperState& state) {
  SavedRules log;
  log.control = keeper.control;
  log.network_name = state.network_name;
  log.ticket_anchor = state.ticket_anchor;
  log.own_claim = state.own_claim;
  if (const auto& rules = state.rules) {
    log.headers = rules->headers;
    log.document = rules->bytes;
    log.directory = rules->directory_bytes;
    log.claims = rules->claims;
    log.seals = rules->seals;
  }
  return log;
}

std::optional<SavedRules> read_rules_log_file(const std::filesystem::path& folder,
                                              std::string_view file_name,
                                              const proto::EndpointId& control) {
  const auto bytes = base::read_file(folder / file_name);
  if (!bytes) {
    return std::nullopt;
  }
  auto log = proto::decode<SavedRules>(*bytes);
  if (!log || log->control != control) {
    return std::nullopt;
  }
  return std::move(*log);
}

} // namespace quorvel::mesh
