#pragma once
// The keeper of one network's signed rules on a device: which versions to ask for, whether
// received versions may be taken, when the rules log is written, when a peer is told about the
// newest version again, and which problem a page shows.
//
// A keeper holds the verified rules (a shared `Known`), the anchor of the ticket the device
// joined with until it has versions, and its log file "signed_rules" in the state folder. It
// owns that state behind one private lock under which nothing blocks. Readers get immutable
// snapshots (`state()`, `known()`): a change replaces the state as a whole and never edits it
// in place, so what a reader holds stays whole while newer versions are stored. The log is read
// and written on the blocking pool, one save at a time.
//
// Every change of the state that others care about is signalled to the keeper's subscribers
// (views, the watch client, the rules sync task), after the lock is released. The sync task
// also keeps a flag beside the state, `in_step`, while it knows the keeper to be level with the
// control plane.

#include "quorvel/mesh/rules/keeper/rules_log.h"
#include "quorvel/mesh/rules/rules_chain.h"

#include "quorvel/proto/device.h"
#include "quorvel/proto/signed_rules.h"

#include "quorvel/base/broadcast.h"
#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

// A peer is told about one newest version at most once in this long.
inline constexpr std::chrono::seconds RULES_OFFER_INTERVAL{600};

// Shown as it is when a peer brings a version made with the recovery key (kind
// PermissionDenied, so that callers can tell it from a version that fails its checks).
inline constexpr std::string_view ONLY_FROM_CONTROL =
    "a recovery code was used, and only the control plane can bring that version of the rules";
inline constexpr std::string_view NOT_ASKED_FOR =
    "these are not the versions that this device asked for";
// "{}" is the note about the saved rules.
inline constexpr std::string_view SAVED_RULES_DAMAGED = "the saved rules are damaged: {}";
// A rules log that another control plane's network left in the folder.
inline constexpr std::string_view ANOTHER_CONTROL_PLANES_LOG =
    "the rules of another control plane's network";
// Why a saved log is not used; "{}" is its path.
inline constexpr std::string_view SAVED_RULES_FILE_DAMAGED = "{} is damaged";
inline constexpr std::string_view LOOKING_FOR = "looking for {}";
// Warnings of the keeper; each "{}" is an error with its causes.
inline constexpr std::string_view SAVED_RULES_UNUSABLE =
    "the saved rules of the network cannot be used: {}";
inline constexpr std::string_view SAVED_RULES_UNSEALED =
    "the saved rules lack post-quantum signatures ({}); this device asks for version {} again";
inline constexpr std::string_view COULD_NOT_SAVE_RULES =
    "could not save the rules of the network: {}";
inline constexpr std::string_view RULES_WERE_RESET =
    "the rules this device believed were reset; it believes the next ones it hears of";
inline constexpr std::string_view RULES_PROBLEM_WARNING = "signed rules: {}";
inline constexpr std::string_view RULES_UP_TO_DATE_AGAIN = "the signed rules are up to date again";

// The log target of the keeper.
inline constexpr std::string_view KEEPER_LOG_TARGET = "quorvel_mesh::trust::keeper";

// What the keeper knows of the network's rules.
struct KeeperState {
  // While there are no rules, the first version taken must be exactly this one.
  std::optional<TicketAnchor> ticket_anchor;
  // The document name of the first version taken; empty until then.
  base::Bytes network_name;
  // Why the saved rules cannot be used; while set, nothing is saved.
  std::optional<std::string> load_problem;
  // The last problem of keeping the rules in step.
  std::optional<std::string> problem;
  // The proof with which this device joined.
  std::optional<OwnClaim> own_claim;
  // The verified rules, newest version last; null while the keeper has none.
  std::shared_ptr<const Known> known;
  // What the control plane listed beside the rules it gave last: the devices that wait to be
  // let in, the versions devices checked, and the devices' post-quantum bindings. Never null;
  // replaced whole.
  std::shared_ptr<const std::vector<proto::Waiting>> waiting = empty_list<proto::Waiting>();
  std::shared_ptr<const std::vector<proto::Checked>> checked = empty_list<proto::Checked>();
  std::shared_ptr<const std::vector<proto::Binding>> bindings = empty_list<proto::Binding>();
  // The log file holds this state, or newer rules of the same network.
  bool saved = false;
  // The control plane keeps post-quantum seals, as it said with the rules it gave last.
  bool sealing = false;

  // Whether there is anything to keep: rules, a ticket's anchor, or a saved file that could
  // not be used.
  bool holds_anything() const { return known || ticket_anchor || load_problem; }

  template <class T> static std::shared_ptr<const std::vector<T>> empty_list() {
    static const auto empty = std::make_shared<const std::vector<T>>();
    return empty;
  }
};

class RulesKeeper;

// Takes fetched versions into the keeper once they may be taken: checks them against its rules,
// replaces them when newer and saves the log. Given by the keeper's owner.
using SaveRulesForNetwork =
    std::function<base::Result<bool>(RulesKeeper& keeper, const proto::TrustState& versions)>;

class RulesKeeper {
public:
  // The keeper of `device`'s rules of the network of the control plane `control`, empty and
  // without a folder. Its file work runs on `files`, which must outlive the keeper.
  RulesKeeper(proto::EndpointId device, proto::EndpointId control, boost::asio::thread_pool& files);
  RulesKeeper(const RulesKeeper&) = delete;
  RulesKeeper& operator=(const RulesKeeper&) = delete;

  const proto::EndpointId& device() const { return device_; }
  // The control plane whose network these rules are; its id is the log file's first field.
  const proto::EndpointId& control() const { return control_; }

  // The state as it is now; never null, and never changed once handed out.
  std::shared_ptr<const KeeperState> state() const;
  // The verified rules as they are now; null while there are none.
  std::shared_ptr<const Known> known() const;

  // Replaces the state with a copy that `change` edited. `change` runs under the keeper's lock:
  // it must not block and must not call the keeper.
  void change_state(const std::function<void(KeeperState&)>& change);

  // Replaces the state with `next` when it is still `expected` (the snapshot `next` was made
  // from), and says whether it did; a caller whose snapshot went stale works on the new one.
  bool replace_state_if(const std::shared_ptr<const KeeperState>& expected, KeeperState next);

  // The state folder that holds the log; none until one is given, and nothing is saved then.
  void set_folder(std::filesystem::path folder);
  std::optional<std::filesystem::path> folder() const;

  // The newest version held; with no versions but a ticket, the one before the ticket's (0 for
  // a ticket of version 0), so that the ticket's version comes first; else none. Clients ask
  // for the versions after it.
  std::optional<std::uint64_t> newest_number() const;

  // Whether a header that this device asked for on its own may be taken: with rules, as
  // `check_received_header` decides; without, only the version of the ticket's anchor, else
  // `NOT_ASKED_FOR`.
  base::Result<void> check_received_version(const proto::SignedHeader& received) const;

  // Versions fetched from another device: each one newer than the newest held must be signed by
  // a signer of the version before it, since a version made with the recovery key comes only
  // from the control plane (`ONLY_FROM_CONTROL`, and `save` is not called). Then gives what
  // `save` gives; it is called with no lock held.
  base::Result<bool> store_fetched(const proto::TrustState& fetched,
                                   const SaveRulesForNetwork& save);
  // The check of `store_fetched` alone, on versions fetched from another device.
  base::Result<void> check_fetched_signers(const std::vector<proto::SignedHeader>& fetched) const;

  // Writes the log of the state as it is when the save runs, on the file pool, after the saves
  // asked for before. Without a folder nothing is written; with a load problem it fails with
  // `SAVED_RULES_DAMAGED` and the file stays. A log of the same network with a newer version is
  // never replaced by an older one: it stays and counts as saved. On success the saved flag is
  // set, unless the state changed meanwhile; a failure leaves the state as it is. The keeper
  // must outlive the save.
  boost::asio::awaitable<base::Result<void>> save_log();

  // Whether the caller should offer the newest version to `peer` now: false without versions,
  // and while the peer was offered that same version less than `RULES_OFFER_INTERVAL` before
  // `now`; true records the offer.
  bool offer_newest_to(const proto::EndpointId& peer, base::Clock::time_point now);

  // The load problem, else the other problem; none when there is neither.
  std::optional<std::string> problem_text() const;

  // Gives the keeper its state folder and loads the log there, unless it has that folder
  // already (compared after normalising, so that a trailing separator does not count). A
  // folder without a log gets one at once when the keeper holds rules or an anchor. A log that
  // cannot be used leaves the keeper without rules and with a load problem (and a warning);
  // one whose newest version only lacks its post-quantum seal leaves the keeper anchored on
  // that version, to ask for it again. Rules the keeper holds already stay when they are as new
  // as the log's. Never fails. The keeper must outlive the call.
  boost::asio::awaitable<void> use_folder(std::filesystem::path folder);

  // Replaces the state with `next` and the log with `content` (none: the log is removed),
  // written whole beside it and renamed over it. A failed write is logged, clears the saved
  // flag and is not returned. Signals a change. The keeper must outlive the call.
  boost::asio::awaitable<void> replace_state_and_log(KeeperState next,
                                                     std::optional<base::Bytes> content);

  // Forgets the rules when the log was removed behind the keeper's back: a state that had been
  // saved becomes empty but for the network name (with a warning, and a change); one that was
  // never saved is saved now. Nothing happens without a folder, with the log there, or with
  // nothing to keep. The keeper must outlive the call.
  boost::asio::awaitable<void> reset_if_saved_rules_gone();

  // Sets or clears the problem of keeping the rules in step; a new text is logged as a
  // warning, a cleared one as the news that the rules are up to date again, and both signal a
  // change. The same text again changes nothing.
  void report_problem(std::optional<std::string> text);

  // Hands the post-quantum-only routing setting of the rules to the node, and records it in
  // the folder's membership file. Nothing without rules. The keeper must outlive the call.
  boost::asio::awaitable<void> apply_own_relays_setting();

  // Ends the offer to `peer`, so that the next `offer_newest_to` may offer again.
  void end_offer_to(const proto::EndpointId& peer);

  // The change signal: every change of the state sends the next count to every subscriber,
  // which learns at least that something changed (a subscriber that fell behind learns it
  // missed counts).
  void signal_change();
  // How many changes were signalled so far.
  std::uint64_t change_count() const;
  base::BroadcastReceiver<std::uint64_t> subscribe(boost::asio::any_io_executor executor) const;

  // Set while the rules sync task knows the keeper to be level with the control plane; read
  // and written without the lock.
  bool in_step() const { return in_step_.load(); }
  void set_in_step(bool on) { in_step_.store(on); }

private:
  // When a peer was last offered a version, and which.
  struct Offer {
    std::uint64_t number = 0;
    base::Clock::time_point at;
  };

  // The blocking parts of the calls above, on `files_`.
  base::Result<void> save_now();
  void load_now(const std::filesystem::path& folder);
  void write_log_now(const std::optional<base::Bytes>& content);
  bool log_is_gone_now();
  void apply_own_relays_now();

  // Set once.
  const proto::EndpointId device_;
  const proto::EndpointId control_;
  // Runs the file work one piece at a time, in the order asked.
  boost::asio::strand<boost::asio::thread_pool::executor_type> files_;

  mutable std::mutex mutex_;
  // Guarded by mutex_. Never null; replaced whole.
  std::shared_ptr<const KeeperState> state_;
  std::optional<std::filesystem::path> folder_;
  std::map<proto::EndpointId, Offer> offers_;
  std::uint64_t changes_ = 0;

  static constexpr std::size_t CHANGE_SLOTS = 4;
  // Sends without a lock of its own; subscribing and sending may come from any thread.
  base::Broadcast<std::uint64_t> changed_{CHANGE_SLOTS};
  std::atomic<bool> in_step_{false};
};

// The log record of `state` of the network of the control plane `control`: the network name,
// the anchor and own claim, and the versions, documents, claims and seals of the rules (empty
// without rules).
SavedRules rules_log_record(const proto::EndpointId& control, const KeeperState& state);

// The log in `folder`. Fails, naming the file, when it cannot be read (kind NotFound when it is
// missing) or decoded, or with kind InvalidData and `ANOTHER_CONTROL_PLANES_LOG` when it is the
// log of another control plane's network.
base::Result<SavedRules> read_rules_log_file(const std::filesystem::path& folder,
                                             std::string_view file_name,
                                             const proto::EndpointId& control);

// For a log whose versions fail their checks: the number and header hash of its newest
// version when every version holds but for the newest one's missing post-quantum seal (its
// document has post-quantum settings and no seal has its number), so that the device asks
// for that version again. None otherwise.
std::optional<TicketAnchor> find_unsealed_newest_version(const SavedRules& log);

} // namespace quorvel::mesh
