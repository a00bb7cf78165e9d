/*
 * Keeps the rules a device holds, in memory and in a log file in its folder. The state is a
 * read-only snapshot behind mutex_: readers take the shared pointer, writers put a changed copy in
 * its place, and comparing pointers shows whether it was replaced meanwhile. The keeper's work on
 * the log goes through files_, a strand, so that loads, saves and removals do not overlap; methods
 * ending in _now are the blocking bodies run there. Subscribers hear of changes through
 * signal_change, which is called after the lock is released.
 */
#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "quorvel/mesh/node/relay_fallback.h"
#include "quorvel/mesh/rules/rules_hashes.h"

#include "quorvel/proto/codec.h"

#include "quorvel/sys/same_folder.h"
#include "quorvel/sys/state_file.h"

#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/system_error.h"

#include "keeper_logger.h"
#include "rules/refusal.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace quorvel::mesh {
namespace {

// Relies on the headers standing in ascending order. An empty list gives 0, which is below the
// first version's number 1.
std::uint64_t newest_number_of(const std::vector<proto::SignedHeader>& headers) {
  return headers.empty() ? 0 : headers.back().header.number;
}

using detail::keeper_logger;

// Copies the parts, because read_saved_log still needs the log for its claims and for
// find_unsealed_newest_version.
proto::TrustState versions_of(const SavedRules& log) {
  proto::TrustState state;
  state.headers = log.headers;
  state.document = log.document;
  state.directory = log.directory;
  state.seals = log.seals;
  return state;
}

// What a load found in the folder: rules to install (or none) with the log's other fields.
struct LoadedLog {
  SavedRules log;
  std::shared_ptr<const Known> known;
};

// Nothing means there is no file. A LoadedLog with null `known` means the log was read but holds
// no rules to install; an error means the file cannot be used.
base::Result<std::optional<LoadedLog>> read_saved_log(const std::filesystem::path& folder,
                                                      const proto::EndpointId& control) {
  const std::filesystem::path path = folder / RULES_LOG_FILE_NAME;
  std::error_code looked;
  const bool exists = std::filesystem::exists(path, looked);
  // Failing to look is not the same as finding no file: load_now answers a missing log by writing
  // a new one.
  if (looked) {
    return base::error_from_code(looked).context(fmt::runtime(LOOKING_FOR), path.string());
  }
  if (!exists) {
    return std::nullopt;
  }
  base::Result<SavedRules> read = read_rules_log_file(folder, RULES_LOG_FILE_NAME, control);
  if (!read) {
    // Why it does not read stays out of the problem text: the file is of no use either way.
    return base::Error(fmt::format(fmt::runtime(SAVED_RULES_FILE_DAMAGED), path.string()),
                       base::ErrorKind::InvalidData);
  }
  LoadedLog loaded{std::move(*read), nullptr};
  // A log without headers is still of use: it can hold a ticket anchor, the network's name and the
  // device's own claim.
  if (loaded.log.headers.empty()) {
    return loaded;
  }
  base::Result<Known> checked = check_first_rules_version(versions_of(loaded.log));
  if (checked) {
    // Claims are not part of what was checked as a TrustState, so they are carried over from the
    // log by hand.
    checked->claims = loaded.log.claims;
    loaded.known = std::make_shared<const Known>(std::move(*checked));
    return loaded;
  }
  // The full check failed. If the only thing wanting is the newest version's seal, the log is kept
  // as an anchor for that version, so that it can be fetched again.
  const std::optional<TicketAnchor> unsealed = find_unsealed_newest_version(loaded.log);
  if (!unsealed) {
    return std::move(checked.error());
  }
  keeper_logger().warn(fmt::runtime(SAVED_RULES_UNSEALED), checked.error().chain_text(),
                       unsealed->number);
  loaded.log.ticket_anchor = unsealed;
  return loaded;
}

} // namespace

RulesKeeper::RulesKeeper(proto::EndpointId device, proto::EndpointId control,
                         boost::asio::thread_pool& files)
    : device_(device), control_(control), files_(boost::asio::make_strand(files.get_executor())),
      state_(std::make_shared<const KeeperState>()) {}

// The snapshot stays as it is after the lock is gone, so a caller should take it once and read all
// related fields from it.
std::shared_ptr<const KeeperState> RulesKeeper::state() const {
  const std::lock_guard lock(mutex_);
  return state_;
}

std::shared_ptr<const Known> RulesKeeper::known() const {
  return state()->known;
}

// `change` runs with mutex_ held, so it should only edit the copy it is given and not call back
// into the keeper.
void RulesKeeper::change_state(const std::function<void(KeeperState&)>& change) {
  const std::lock_guard lock(mutex_);
  auto next = std::make_shared<KeeperState>(*state_);
  change(*next);
  state_ = std::move(next);
}

bool RulesKeeper::replace_state_if(const std::shared_ptr<const KeeperState>& expected,
                                   KeeperState next) {
  const std::lock_guard lock(mutex_);
  // Compares pointers, not contents: any replacement since the caller took `expected` makes this
  // fail, and the caller has to start again from the new state.
  if (state_ != expected) {
    return false;
  }
  state_ = std::make_shared<const KeeperState>(std::move(next));
  return true;
}

// Only notes the folder; unlike use_folder, it loads nothing.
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
  // The anchor names a version that is not held yet, so the newest one counts as the one before:
  // anchor 5 gives 4, and version 5 still counts as newer. Anchor 0 stays 0 rather than wrapping.
  if (now->ticket_anchor) {
    const std::uint64_t number = now->ticket_anchor->number;
    return number == 0 ? 0 : number - 1;
  }
  return std::nullopt;
}

base::Result<void> RulesKeeper::check_received_version(const proto::SignedHeader& received) const {
  const std::shared_ptr<const KeeperState> now = state();
  if (now->known) {
    return check_received_header(now->known->headers, received);
  }
  // Without rules, the one acceptable version is the one the anchor names, by both number and
  // header hash.
  const auto& anchor = now->ticket_anchor;
  if (anchor && anchor->number == received.header.number &&
      anchor->head == hash_rules_header(received.header)) {
    return {};
  }
  return detail::refusal(NOT_ASKED_FOR);
}

// Nothing reaches `save` unless the signers were accepted first.
base::Result<bool> RulesKeeper::store_fetched(const proto::TrustState& fetched,
                                              const SaveRulesForNetwork& save) {
  if (auto signers = check_fetched_signers(fetched.headers); !signers) {
    return std::move(signers.error());
  }
  return save(*this, fetched);
}

base::Result<void>
RulesKeeper::check_fetched_signers(const std::vector<proto::SignedHeader>& fetched) const {
  const std::shared_ptr<const Known> current = known();
  // With no rules held there is no signer list to compare with, so this check passes.
  if (!current) {
    return {};
  }
  const std::uint64_t newest = current->newest_number();
  const proto::SignedHeader* previous = &current->newest();
  for (const proto::SignedHeader& header : fetched) {
    if (header.header.number <= newest) {
      continue;
    }
    const auto& signers = previous->header.signers;
    // Each new header has to name a signer listed by the version before it. With 4 held and 3 to 6
    // fetched, 3 and 4 are skipped, 5 is compared with the signers of 4, and 6 with those of 5.
    if (std::find(signers.begin(), signers.end(), header.by) == signers.end()) {
      return base::refusal(base::ErrorKind::PermissionDenied, ONLY_FROM_CONTROL);
    }
    previous = &header;
  }
  return {};
}

boost::asio::awaitable<void> RulesKeeper::use_folder(std::filesystem::path folder) {
  {
    const std::lock_guard lock(mutex_);
    if (folder_ && sys::is_same_folder(*folder_, folder)) {
      co_return;
    }
    // Set before the load runs, because load_now may save at once and save_now takes the folder
    // from here.
    folder_ = folder;
  }
  auto load = [this, folder = std::move(folder)] {
    load_now(folder);
  };
  // The work holds a plain `this`, so the keeper has to stay alive until it has finished.
  co_await base::run_blocking(files_, std::move(load));
}

void RulesKeeper::load_now(const std::filesystem::path& folder) {
  base::Result<std::optional<LoadedLog>> loaded = read_saved_log(folder, control_);
  if (loaded && !*loaded) {
    // No log yet: one is written at once when there is something to keep.
    if (state()->known || state()->ticket_anchor) {
      (void)save_now();
    }
    return;
  }
  if (loaded) {
    LoadedLog& found = **loaded;
    change_state([&](KeeperState& state) {
      const std::uint64_t loaded_newest = newest_number_of(found.log.headers);
      // Rules that arrived in memory before the load win unless the log is newer: with 9 in memory
      // and 7 on disk, 9 stays.
      if (!state.known || state.known->newest_number() < loaded_newest) {
        state.known = found.known;
      }
      state.ticket_anchor = found.log.ticket_anchor;
      state.network_name = found.log.network_name;
      state.own_claim = found.log.own_claim;
      state.saved = true;
    });
  } else {
    const std::string problem = loaded.error().chain_text();
    keeper_logger().warn(fmt::runtime(SAVED_RULES_UNUSABLE), problem);
    change_state([&](KeeperState& state) {
      // While load_problem is set, save_now refuses to write, so the unreadable file is not
      // overwritten.
      state.load_problem = problem;
      // With `saved` true, log_is_gone_now can treat a later removal of the file as a reset;
      // otherwise it would call save_now, which refuses.
      state.saved = true;
    });
  }
  apply_own_relays_now();
  signal_change();
}

boost::asio::awaitable<void>
RulesKeeper::replace_state_and_log(KeeperState next, std::optional<base::Bytes> content) {
  {
    const std::lock_guard lock(mutex_);
    // Readers see the new state before the file is written; subscribers are told only after the
    // write was tried.
    state_ = std::make_shared<const KeeperState>(std::move(next));
  }
  auto write = [this, content = std::move(content)] {
    write_log_now(content);
  };
  co_await base::run_blocking(files_, std::move(write));
  signal_change();
}

// No content means that the log is to be removed. Without a folder the rules live in memory only.
void RulesKeeper::write_log_now(const std::optional<base::Bytes>& content) {
  const std::optional<std::filesystem::path> at = folder();
  if (!at) {
    return;
  }
  base::Result<void> written = base::ok();
  if (content) {
    // Written beside the log and renamed over it, so that a crash leaves the old log or the
    // new one, never none: a device without a log believes the next rules it hears of.
    written = write_rules_log_bytes(*at, RULES_LOG_FILE_NAME, *content);
  } else {
    std::error_code ignored;
    std::filesystem::remove(*at / RULES_LOG_FILE_NAME, ignored);
  }
  if (!written) {
    keeper_logger().warn(fmt::runtime(COULD_NOT_SAVE_RULES), written.error().chain_text());
    // Marks the state as not on disk, so that a missing log is later answered with another save
    // and not with a reset.
    change_state([](KeeperState& state) { state.saved = false; });
  }
}

boost::asio::awaitable<void> RulesKeeper::reset_if_saved_rules_gone() {
  // Without a folder there is no log to miss, and no need to go to the file pool.
  if (!folder()) {
    co_return;
  }
  auto gone = [this] {
    return log_is_gone_now();
  };
  const bool reset = co_await base::run_blocking(files_, std::move(gone));
  if (reset) {
    signal_change();
  }
}

bool RulesKeeper::log_is_gone_now() {
  const std::optional<std::filesystem::path> at = folder();
  if (!at) {
    return false;
  }
  std::error_code looked;
  // An error while looking counts as "not gone", so a folder that cannot be read for a moment does
  // not wipe the rules.
  if (std::filesystem::exists(*at / RULES_LOG_FILE_NAME, looked) || looked) {
    return false;
  }
  const std::shared_ptr<const KeeperState> now = state();
  if (!now->holds_anything()) {
    return false;
  }
  // The state never reached the disk, so the missing file says nothing about a reset; it is
  // written now.
  if (!now->saved) {
    (void)save_now();
    return false;
  }
  keeper_logger().warn("{}", RULES_WERE_RESET);
  bool reset = false;
  {
    const std::lock_guard lock(mutex_);
    // Only the state whose log went: one stored meanwhile is saved by its own save.
    if (state_ == now) {
      auto fresh = std::make_shared<KeeperState>();
      // The name is all that outlives a reset. Rules, anchor and claim go with the old state.
      fresh->network_name = now->network_name;
      state_ = std::move(fresh);
      reset = true;
    }
  }
  return reset;
}

void RulesKeeper::report_problem(std::optional<std::string> text) {
  std::optional<std::string> old;
  {
    const std::lock_guard lock(mutex_);
    // The same text again changes nothing, so a problem that repeats is neither logged nor
    // signalled each time.
    if (state_->problem == text) {
      return;
    }
    old = state_->problem;
    auto next = std::make_shared<KeeperState>(*state_);
    next->problem = text;
    state_ = std::move(next);
  }
  if (text) {
    keeper_logger().warn(fmt::runtime(RULES_PROBLEM_WARNING), *text);
  } else {
    keeper_logger().info("{}", RULES_UP_TO_DATE_AGAIN);
  }
  signal_change();
}

boost::asio::awaitable<void> RulesKeeper::apply_own_relays_setting() {
  auto apply = [this] {
    apply_own_relays_now();
  };
  co_await base::run_blocking(files_, std::move(apply));
}

void RulesKeeper::apply_own_relays_now() {
  const std::shared_ptr<const Known> rules = known();
  // Without rules the setting saved earlier is left as it is, not switched off.
  if (!rules) {
    return;
  }
  const bool own_routes = rules->document.pq && rules->document.pq->own_routes;
  save_own_relays_only_setting(own_routes, folder());
}

// Drops the record made by offer_newest_to, so the next call for this peer may offer the same
// version again.
void RulesKeeper::end_offer_to(const proto::EndpointId& peer) {
  const std::lock_guard lock(mutex_);
  offers_.erase(peer);
}

void RulesKeeper::signal_change() {
  std::uint64_t count = 0;
  {
    const std::lock_guard lock(mutex_);
    // Counted under the lock but sent after it, so that sending does not hold up other users of
    // the state.
    count = ++changes_;
  }
  changed_.send(count);
}

std::uint64_t RulesKeeper::change_count() const {
  const std::lock_guard lock(mutex_);
  return changes_;
}

base::BroadcastReceiver<std::uint64_t>
RulesKeeper::subscribe(boost::asio::any_io_executor executor) const {
  return changed_.subscribe(std::move(executor));
}

boost::asio::awaitable<base::Result<void>> RulesKeeper::save_log() {
  auto save = [this] {
    return save_now();
  };
  co_return co_await base::run_blocking(files_, std::move(save));
}

base::Result<void> RulesKeeper::save_now() {
  std::shared_ptr<const KeeperState> saving;
  std::optional<std::filesystem::path> folder;
  {
    const std::lock_guard lock(mutex_);
    // State and folder are taken under one lock, so they belong together; the slow file work then
    // runs without it.
    saving = state_;
    folder = folder_;
  }
  if (!folder) {
    return {};
  }
  if (saving->load_problem) {
    return detail::refusal(SAVED_RULES_DAMAGED, *saving->load_problem);
  }
  const std::uint64_t newest = saving->known ? saving->known->newest_number() : 0;
  // A log that cannot be read, or is another network's, is replaced.
  const base::Result<SavedRules> on_disk =
      read_rules_log_file(*folder, RULES_LOG_FILE_NAME, control_);
  // A log of the same network with a higher number is left alone: with 4 in memory and 6 on disk,
  // nothing is written and the call still succeeds.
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
  if (state_ == saving && !saving->saved) {
    auto next = std::make_shared<KeeperState>(*saving);
    next->saved = true;
    state_ = std::move(next);
  }
  return {};
}

// True means the caller should send the offer now; it is already recorded as made at `now`.
bool RulesKeeper::offer_newest_to(const proto::EndpointId& peer, base::Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  if (!state_->known) {
    return false;
  }
  const std::uint64_t newest = state_->known->newest_number();
  // Drops the expired offers of all peers, which keeps the map small and lets an unanswered offer
  // be repeated after the interval.
  std::erase_if(offers_,
                [now](const auto& offer) { return now - offer.second.at >= RULES_OFFER_INTERVAL; });
  const auto offered = offers_.find(peer);
  // Only the same version is held back. A peer offered 7 a moment ago is still offered 8 at once.
  if (offered != offers_.end() && offered->second.number == newest) {
    return false;
  }
  offers_[peer] = Offer{newest, now};
  return true;
}

std::optional<std::string> RulesKeeper::problem_text() const {
  const std::shared_ptr<const KeeperState> now = state();
  // A damaged log comes before a passing problem, since saving is refused for as long as it lasts.
  return now->load_problem ? now->load_problem : now->problem;
}

SavedRules rules_log_record(const proto::EndpointId& control, const KeeperState& state) {
  SavedRules log;
  log.control = control;
  log.network_name = state.network_name;
  log.ticket_anchor = state.ticket_anchor;
  log.own_claim = state.own_claim;
  // Without rules the log has no headers, which read_saved_log accepts as a log that holds only
  // the other fields.
  if (const auto& known = state.known) {
    log.headers = known->headers;
    // The stored bytes are written, not a new encoding of the parsed document, so they still match
    // what the headers were signed over.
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
  // A log that decodes well but belongs to another control id is an error too, so its rules are
  // not taken over.
  if (log->control != control) {
    return base::Error(std::string(ANOTHER_CONTROL_PLANES_LOG), base::ErrorKind::InvalidData)
        .context("reading {}", path.string());
  }
  return log;
}

// Finds the case where signatures and document hold but the newest version has no seal although
// its document has `pq` set. Any other fault gives nothing, and read_saved_log then reports its
// original error.
std::optional<TicketAnchor> find_unsealed_newest_version(const SavedRules& log) {
  if (log.headers.empty()) {
    return std::nullopt;
  }
  if (!verify_rules_header_signature(log.headers.front(), nullptr)) {
    return std::nullopt;
  }
  // The first header has no predecessor and is checked alone; each later one is checked against
  // the header before it.
  for (std::size_t i = 1; i < log.headers.size(); ++i) {
    if (!verify_header_signature(log.headers[i - 1], log.headers[i])) {
      return std::nullopt;
    }
  }
  const proto::SignedHeader& newest = log.headers.back();
  base::Result<Document> document = verify_rules_document(log.document, newest);
  if (!document || !document->pq) {
    return std::nullopt;
  }
  // Looks only for a seal bearing the newest number; seals of older versions do not count.
  const bool sealed = std::any_of(log.seals.begin(), log.seals.end(), [&](const proto::Seal& seal) {
    return seal.number == newest.header.number;
  });
  if (sealed) {
    return std::nullopt;
  }
  // Number and hash together let check_received_version accept exactly this version again. For
  // version 7, newest_number then gives 6 while no rules are held.
  return TicketAnchor{newest.header.number, hash_rules_header(newest.header)};
}

} // namespace quorvel::mesh
