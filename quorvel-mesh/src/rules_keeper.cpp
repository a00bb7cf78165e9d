/*
 * Holds what one device knows of one control plane's rules, and keeps it in a log file. The state
 * is an immutable snapshot behind a shared pointer: readers take the pointer under the mutex and
 * then read without it, while a change copies the snapshot, edits the copy and swaps it in.
 * Received headers are checked against that snapshot before a caller's save function stores them.
 * Saving takes a snapshot too, does its file work without the lock, and marks the state saved if
 * it is still the current one.
 */
#include "quorvel/mesh/rules_keeper.h"

#include "quorvel/mesh/rules_hashes.h"

#include "quorvel/proto/codec.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/runtime.h"

#include "refusal.h"

#include <algorithm>
#include <utility>

namespace quorvel::mesh {
namespace {

// Counts on headers running from oldest to newest. An empty list gives 0, so a log without headers
// is not taken for a newer one.
std::uint64_t newest_number_of(const std::vector<proto::SignedHeader>& headers) {
  return headers.empty() ? 0 : headers.back().header.number;
}

} // namespace

// The strand keeps this keeper's file jobs from overlapping on the shared pool. The state starts
// out empty but not null, so readers may dereference it unchecked.
RulesKeeper::RulesKeeper(proto::EndpointId device, proto::EndpointId control,
                         boost::asio::thread_pool& files)
    : device_(device), control_(control), files_(boost::asio::make_strand(files.get_executor())),
      state_(std::make_shared<const KeeperState>()) {}

std::shared_ptr<const KeeperState> RulesKeeper::state() const {
  const std::lock_guard lock(mutex_);
  return state_;
}

std::shared_ptr<const Known> RulesKeeper::known() const {
  return state()->known;
}

// The lock is held while change runs, so no other change gets lost between copy and swap. The
// callback should be short and must not call back into this keeper.
void RulesKeeper::change_state(const std::function<void(KeeperState&)>& change) {
  const std::lock_guard lock(mutex_);
  auto next = std::make_shared<KeeperState>(*state_);
  change(*next);
  state_ = std::move(next);
}

void RulesKeeper::set_folder(std::filesystem::path folder) {
  const std::lock_guard lock(mutex_);
  folder_ = std::move(folder);
}

std::optional<std::filesystem::path> RulesKeeper::folder() const {
  const std::lock_guard lock(mutex_);
  return folder_;
}

std::optional<std::uint64_t> RulesKeeper::newest_number() const {
  const std::shared_ptr<const KeeperState> now = state();
  if (now->known) {
    return now->known->newest_number();
  }
  if (now->ticket_anchor) {
    const std::uint64_t number = now->ticket_anchor->number;
    // One below the anchor, so that the anchored version itself still counts as newer: anchor 5
    // gives 4. Zero stays zero, as the unsigned subtraction would wrap.
    return number == 0 ? 0 : number - 1;
  }
  return std::nullopt;
}

base::Result<void> RulesKeeper::check_received_version(const proto::SignedHeader& received) const {
  const std::shared_ptr<const KeeperState> now = state();
  if (now->known) {
    return check_received_header(now->known->headers, received);
  }
  // With no rules held yet, the one acceptable header is the one the ticket names, by both number
  // and hash.
  const auto& anchor = now->ticket_anchor;
  if (anchor && anchor->number == received.header.number &&
      anchor->head == hash_rules_header(received.header)) {
    return {};
  }
  return detail::refusal(NOT_ASKED_FOR);
}

base::Result<bool> RulesKeeper::store_fetched(const proto::TrustState& fetched,
                                              const SaveRulesForNetwork& save) {
  if (const std::shared_ptr<const Known> current = known()) {
    const std::uint64_t newest = current->newest_number();
    const proto::SignedHeader* previous = &current->newest();
    // Each new header must come from a signer of the one before it. With 4 as the newest held,
    // fetched headers 3 to 6 are handled so: 3 and 4 are skipped, 5 is checked against the signers
    // of 4, and 6 against those of 5. One failure refuses the whole fetch before save is called.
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
  return save(*this, fetched);
}

boost::asio::awaitable<base::Result<void>> RulesKeeper::save_log() {
  // The job captures a bare this, so the keeper has to outlive it.
  co_return co_await base::run_blocking(files_, [this] { return save_now(); });
}

base::Result<void> RulesKeeper::save_now() {
  std::shared_ptr<const KeeperState> saving;
  std::optional<std::filesystem::path> folder;
  {
    // State and folder are taken under one lock so that they belong together; the slow file work
    // below runs without it.
    const std::lock_guard lock(mutex_);
    saving = state_;
    folder = folder_;
  }
  if (!folder) {
    return {};
  }
  // Stopping here keeps a log that failed to load from being overwritten.
  if (saving->load_problem) {
    return detail::refusal(SAVED_RULES_DAMAGED, *saving->load_problem);
  }
  const std::uint64_t newest = saving->known ? saving->known->newest_number() : 0;
  // A log that cannot be read, or is another network's, is replaced.
  const base::Result<SavedRules> on_disk =
      read_rules_log_file(*folder, RULES_LOG_FILE_NAME, control_);
  // With version 7 on disk and 5 in memory, for the same network, the file is left alone.
  const bool newer_on_disk = on_disk && on_disk->network_name == saving->network_name &&
                             newest_number_of(on_disk->headers) > newest;
  if (!newer_on_disk) {
    if (auto written =
            write_rules_log_file(*folder, RULES_LOG_FILE_NAME, rules_log_record(control_, *saving));
        !written) {
      return written;
    }
  }
  // A state changed while the file was written is not what the file holds; its own save
  // comes after this one.
  const std::lock_guard lock(mutex_);
  // Comparing pointers is enough, because each change swaps in a new object. The flag is set by
  // hand, as change_state would take the mutex again.
  if (state_ == saving && !saving->saved) {
    auto next = std::make_shared<KeeperState>(*saving);
    next->saved = true;
    state_ = std::move(next);
  }
  return {};
}

// True tells the caller to make the offer, which is already recorded by then. The same number is
// not offered to a peer again within RULES_OFFER_INTERVAL, but a newer one goes out at once.
bool RulesKeeper::offer_newest_to(const proto::EndpointId& peer, base::Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  if (!state_->known) {
    return false;
  }
  const std::uint64_t newest = state_->known->newest_number();
  // Dropping old entries both allows a repeat offer and keeps the table from growing with peers
  // long unseen.
  std::erase_if(offers_,
                [now](const auto& offer) { return now - offer.second.at >= RULES_OFFER_INTERVAL; });
  const auto offered = offers_.find(peer);
  if (offered != offers_.end() && offered->second.number == newest) {
    return false;
  }
  offers_[peer] = Offer{newest, now};
  return true;
}

std::optional<std::string> RulesKeeper::problem_text() const {
  const std::shared_ptr<const KeeperState> now = state();
  return now->load_problem ? now->load_problem : now->problem;
}

SavedRules rules_log_record(const proto::EndpointId& control, const KeeperState& state) {
  SavedRules log;
  log.control = control;
  log.network_name = state.network_name;
  log.ticket_anchor = state.ticket_anchor;
  log.own_claim = state.own_claim;
  if (const auto& known = state.known) {
    log.headers = known->headers;
    log.document = known->document_bytes;
    log.directory = known->directory_bytes;
    log.claims = known->claims;
    log.seals = known->seals;
  }
  return log;
}

base::Result<SavedRules> read_rules_log_file(const std::filesystem::path& folder,
                                             std::string_view file_name,
                                             const proto::EndpointId& control) {
  const std::filesystem::path path = folder / file_name;
  base::Result<base::Bytes> bytes = sys::read_file(path);
  if (!bytes) {
    return std::move(bytes.error());
  }
  base::Result<SavedRules> log = proto::decode<SavedRules>(*bytes);
  if (!log) {
    return std::move(log.error()).context("reading {}", path.string());
  }
  // A readable log of another control plane is an error here, which save_now treats like an
  // unreadable file and replaces.
  if (log->control != control) {
    return base::Error(std::string(ANOTHER_CONTROL_PLANES_LOG), base::ErrorKind::InvalidData)
        .context("reading {}", path.string());
  }
  return log;
}

} // namespace quorvel::mesh
