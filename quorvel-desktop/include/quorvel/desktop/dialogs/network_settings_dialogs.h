#pragma once
// The dialogs that confirm changes of the Network page's sections and of its This computer tab:
// six of the Joining and Relays sections share one row; removing a name, serving a web app over
// HTTPS, no longer letting the network in and offering a network behind this computer have rows
// of their own. The page draws the bodies and carries the requests out.
//
// Each function returns false when the person closed the dialog (Escape, a click beside it).

#include "quorvel/mesh/dns/dns_change.h"

#include "quorvel/proto/address.h"
#include "quorvel/proto/dns_settings_form.h"

#include "quorvel/base/error.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::desktop {

// The six dialogs of the shared row.
enum class NetworkChange : std::uint8_t {
  MakeKey,
  RevokeKey,
  OwnRelay,
  ClearRelays,
  CompanySignIn,
  CompanySignInOff,
};

struct NetworkChangeLook {
  std::string_view id;
  // "{}" in the key's title is the key's name.
  std::string_view title;
  float width = 0;
  std::string_view label;
  // The style of the dialogs whose style is fixed; "make-key" and "own-relay" choose theirs.
  bool dangerous = false;
};
NetworkChangeLook network_change_look(NetworkChange change);

// The record of the shared row; `label` and `dangerous` start as the look gives them.
struct NetworkChangeDialog {
  std::string label;
  bool dangerous = false;
  bool busy = false;
  bool confirm = false;
  bool cancel = false;
};
// The dialog's record as its look starts it.
NetworkChangeDialog network_change_dialog(NetworkChange change);

// The primary button (danger when the record says so), enabled unless busy; its click, or
// Enter while nothing is focused and nothing runs, sets confirm. "Cancel" sets cancel; a
// spinner follows while busy. `title` is the dialog's, already filled in.
bool show_network_change_dialog(NetworkChange change, std::string_view title,
                                NetworkChangeDialog& dialog, const std::function<void()>& body);

// The body of the three dialogs that confirm a change (revoking a key, the server's relays again,
// company sign-in off): the muted sentence of what follows; the others draw their own bodies.
std::optional<std::string_view> confirmation_sentence(NetworkChange change);
void show_confirmation_body(NetworkChange change);

inline constexpr std::string_view REMOVE_DNS_ID = "remove-dns";
inline constexpr float REMOVE_DNS_WIDTH = 460;
inline constexpr std::string_view REMOVE = "Remove";

struct RemoveNameDialog {
  proto::DnsRecord record;
  bool busy = false;
  bool cancel = false;
};
// The body of "remove-dns": the muted text the Names tab prepared for the entry.
void show_remove_name_body(std::string_view text);
// "Remove" puts the change that removes the record into `pending`, replacing what it held.
bool show_remove_name_dialog(RemoveNameDialog& dialog, std::string_view title,
                             std::optional<mesh::DnsChange>& pending,
                             const std::function<void()>& body);

inline constexpr std::string_view ADD_DNS_ID = "add-dns";
inline constexpr float ADD_DNS_WIDTH = 460;

// The row of the Names tab's two dialogs. The body sets `entered` when Enter was pressed in one
// of its fields; the row sets `confirm` and `cancel`.
struct DnsDialogRow {
  bool busy = false;
  bool entered = false;
  bool confirm = false;
  bool cancel = false;
};
// "add-dns": the body, `error` (a sentence already) in the error box, then the primary button
// `label`, disabled while busy (an Enter in a field counts as its click), "Cancel", and a
// spinner while busy.
bool show_add_dns_dialog(std::string_view title, std::string_view label, DnsDialogRow& row,
                         const std::function<void()>& body,
                         const std::optional<std::string>& error);
// "remove-dns": the body, `error` in the error box, then "Remove" with the removal icon,
// disabled while busy (Enter while nothing is focused counts as its click), "Cancel", and a
// spinner while busy.
bool show_remove_dns_dialog(std::string_view title, DnsDialogRow& row,
                            const std::function<void()>& body,
                            const std::optional<std::string>& error);

inline constexpr std::string_view SERVE_HTTPS_ID = "serve-https";
inline constexpr std::string_view SERVE_HTTPS_TITLE = "Serve over HTTPS";
inline constexpr float SERVE_HTTPS_WIDTH = 520;
inline constexpr std::string_view SERVE = "Serve";
// Why "Serve" is disabled when the body gives no reason.
inline constexpr std::string_view SAVING = "Saving";

struct ServeHttpsDialog {
  bool enabled = false;
  std::optional<std::string> reason;
  // Raised: a body that raised it keeps it.
  bool confirm = false;
  bool cancel = false;
};
bool show_serve_https_dialog(ServeHttpsDialog& dialog, const std::function<void()>& body);

inline constexpr std::string_view AGENT_OFF_ID = "agent-off";
inline constexpr std::string_view AGENT_OFF_TITLE = "Stop letting your network in?";
inline constexpr float AGENT_OFF_WIDTH = 440;
inline constexpr std::string_view TURN_OFF = "Turn off";

inline constexpr std::string_view OFFER_NETWORK_ID = "offer-network";
inline constexpr std::string_view OFFER_NETWORK_TITLE = "Offer a network";
inline constexpr float OFFER_NETWORK_WIDTH = 460;
inline constexpr std::string_view OFFER = "Offer";
inline constexpr std::string_view STOP_OFFERING_IT = "Stop offering it";

// What the This computer tab is asked to carry out.
struct StopLettingNetworkIn {
  friend bool operator==(const StopLettingNetworkIn&, const StopLettingNetworkIn&) = default;
};
struct OfferNetworkRequest {
  enum class Kind : std::uint8_t { Offer, StopOffering };
  Kind kind = Kind::Offer;
  proto::Subnet network;
  friend bool operator==(const OfferNetworkRequest&, const OfferNetworkRequest&) = default;
};
using ThisComputerRequest = std::variant<StopLettingNetworkIn, OfferNetworkRequest>;
using ThisComputerSlot = std::optional<ThisComputerRequest>;

struct AgentOffDialog {
  bool cancel = false;
};
// "Turn off" puts the request into `slot`, replacing what it held.
bool show_agent_off_dialog(AgentOffDialog& dialog, ThisComputerSlot& slot,
                           const std::function<void()>& body);

struct OfferNetworkDialog {
  // The typed network: none while nothing is typed, or why the text is not one.
  base::Result<std::optional<proto::Subnet>> network{std::nullopt};
  bool busy = false;
  // Whether the typed network is offered now.
  bool offered = false;
  bool cancel = false;
};
// "Offer", and "Stop offering it" for a network offered now, enabled while the text parses and
// nothing runs; each puts its request into `slot` (no request when nothing is typed).
bool show_offer_network_dialog(OfferNetworkDialog& dialog, ThisComputerSlot& slot,
                               const std::function<void()>& body);

} // namespace quorvel::desktop
