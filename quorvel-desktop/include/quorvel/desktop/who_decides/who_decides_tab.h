#pragma once
// The Who decides tab of the Network page: whether the network's server or the admins' devices
// decide, who signed, the fingerprint, how far post-quantum keys and signature checks have come,
// and the recovery code; and the notices about the signed rules at the top of the Machines page.
// Everything is read from this device's rules keeper each frame; the actions only open a dialog
// (trust_dialogs.h).
//
//     frame:  keeper state (held, never waited for) -> WhoDecidesFacts -> body / notices

#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/page_parts/membership_section.h"
#include "quorvel/desktop/who_decides/trust_dialogs.h"

#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "quorvel/crypto/endpoint_id.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

// Just under 14 days: how long after a recovery the other devices warn about it.
inline constexpr std::uint64_t RECOVERY_WARNING_MS = 1'209'599'999;
inline constexpr std::string_view FINGERPRINT_COPIED = "Fingerprint copied";

// This device's rules keeper, opened once for the network's control plane and held; the frame
// reads it and never waits for it.
class KeeperReach {
public:
  // The keeper's state, or none while it is being opened or there is no network; starts the
  // opening when the control plane changed.
  std::shared_ptr<const mesh::KeeperState> state(PageContext& context);

private:
  struct Cell {
    std::mutex mutex;
    // Guarded by mutex.
    std::shared_ptr<mesh::RulesKeeper> keeper;
  };
  std::optional<crypto::EndpointId> control_;
  std::shared_ptr<Cell> cell_;
  std::optional<StartedAction> opening_;
};

// What the tab and the notices read in one frame.
struct WhoDecidesFacts {
  bool in_network = false;
  // This device is known to be an admin's device.
  bool admin_device = false;
  crypto::EndpointId own_id;
  std::optional<std::string> device_name;
  const SharedList<proto::Device>* devices = nullptr;
  // None while the keeper is being opened.
  std::shared_ptr<const mesh::KeeperState> keeper;
  // Milliseconds since 1970 now.
  std::int64_t now_ms = 0;
};

WhoDecidesFacts who_decides_facts(const AppState& state, crypto::EndpointId own_id,
                                  std::shared_ptr<const mesh::KeeperState> keeper);

// The lines of signed rules that name or count their members, made again only when the rules
// or the versions the machines checked are replaced (a network has a thousand members).
struct SignedRulesTexts {
  std::shared_ptr<const mesh::Known> known;
  std::shared_ptr<const std::vector<proto::Checked>> checked;
  std::string signed_by;
  std::string fingerprint;
  // Empty while the rules are not post-quantum.
  std::string devices_prove;
  std::size_t machines = 0;
  std::string machines_check;
  // Empty while every machine checks.
  std::string machines_not_yet;
};

// The tab body; its buttons open the dialogs in `slot`. `texts` keeps the lines between frames.
void show_who_decides_body(TrustDialog& slot, SignedRulesTexts& texts, const WhoDecidesFacts& facts,
                           Toasts& toasts);

// The notices of the Machines page; nothing outside a network. "Make a recovery code" asks the
// Network page for the dialog (the page that holds the dialog slot).
void show_rules_notices(const WhoDecidesFacts& facts, AppCommands& commands);

// Whether the recovery warning shows: at most RECOVERY_WARNING_MS after the recovery, and not on
// the device that made it (compared byte for byte by name).
bool shows_recovery_warning(const mesh::Recovery& recovered, std::int64_t now_ms,
                            const std::optional<std::string>& device_name);

// What the Network page keeps for the tab.
struct WhoDecidesTab {
  TrustDialog dialog;
  KeeperReach keeper;
  SignedRulesTexts texts;
};

// What the Machines page keeps for its notices.
struct RulesNotices {
  KeeperReach keeper;
};

// The changes of the dialogs made with the page's rules asker; none without one.
std::optional<TrustChanges> trust_changes_of(const PageContext& context);

// The tab: a card with the heading and its help, the body, and the open dialog.
void show_who_decides_tab(WhoDecidesTab& tab, PageContext& context);
// The dialogs alone, for the frames in which the tab is not drawn.
void show_who_decides_dialogs(WhoDecidesTab& tab, PageContext& context);
// The Machines page's notices.
void show_rules_notices(RulesNotices& notices, PageContext& context);

} // namespace quorvel::desktop
