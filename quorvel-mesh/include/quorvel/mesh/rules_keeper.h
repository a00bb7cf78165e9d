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

#include "quorvel/mesh/rules_chain.h"
#include "quorvel/mesh/rules_log.h"

#include "quorvel/proto/device.h"
#include "quorvel/proto/signed_rules.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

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
  // The log file holds this state, or newer rules of the same network.
  bool saved = false;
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

private:
  // When a peer was last offered a version, and which.
  struct Offer {
    std::uint64_t number = 0;
    base::Clock::time_point at;
  };

  // The blocking part of `save_log`, on `files_`.
  base::Result<void> save_now();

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

} // namespace quorvel::mesh
