#pragma once
// The changes of the Joining and Relays tabs, each a background action that ends in the text
// the tab shows: where devices relay their traffic (fallback, post-quantum-only routing, the
// server's relays again), join keys made and revoked, how new devices come in and how long
// access lasts, and company sign-in set up or turned off. Each takes this device's asker as it
// was when the change started; every question is bounded by NETWORK_SECTIONS_LIMIT, the
// company sign-in change by at least `mesh::SIGN_IN_SETTINGS_LIMIT`. Nothing is kept here.
//
// Besides, the checks of what the person typed before a change starts: the terms of a join key
// and the company sign-in form.

#include "quorvel/mesh/rules/client/rules_sync.h"

#include "quorvel/proto/control_request.h"
#include "quorvel/proto/device.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view PQ_ONLY_SAVED = "Saved. Devices follow within moments";
inline constexpr std::string_view SERVER_RELAYS_SAVED =
    "Saved. Devices use the server's relays again within moments";
inline constexpr std::string_view KEY_REVOKED = "The key does not work any more";
inline constexpr std::string_view SIGN_IN_SAVED =
    "Saved. People can sign in with their work account";
inline constexpr std::string_view SIGN_IN_OFF = "Company sign-in is off";

inline constexpr std::string_view NO_OWN_RELAYS = "the network has no relays of its own";
inline constexpr std::string_view PQ_ONLY_NEEDS_OWN_RELAY =
    "post-quantum-only routing needs a relay of the network's own (quorvel-relay); add one with "
    "`qv relay set` first";
inline constexpr std::string_view PQ_ONLY_NEEDS_PQ_SIGNATURES =
    "post-quantum-only routing needs post-quantum signatures first, and the control plane of this "
    "network does not keep them yet: it needs an update";
inline constexpr std::string_view PQ_ONLY_NEEDS_SIGNED_RULES =
    "post-quantum-only routing is part of the signed rules; turn them on first with `qv network "
    "trust on`";

// Fallback: the network's relays sent back as the control plane gave them (keys and order
// kept), with fallback the opposite of `shown`, set even for devices too old. Fails with
// NO_OWN_RELAYS when the network has none.
boost::asio::awaitable<base::Result<std::string>> switch_relay_fallback(mesh::RulesAsker asker,
                                                                        bool shown);
// Post-quantum-only routing, the opposite of `shown`, as a signed change. Turning it on first
// asks for the relays and fails with PQ_ONLY_NEEDS_OWN_RELAY without one, then with
// PQ_ONLY_NEEDS_PQ_SIGNATURES when the rules have no post-quantum section and
// PQ_ONLY_NEEDS_SIGNED_RULES when they are not signed; turning it off asks nothing about relays
// and, without such a section or signed rules, changes nothing and succeeds.
boost::asio::awaitable<base::Result<std::string>> switch_pq_only_routing(mesh::RulesAsker asker,
                                                                         bool shown);
// `entry` (trimmed) made the network's one relay once this computer could come online through
// it (`mesh::check_relay`); sent with `fallback` kept and `move_anyway` as the flag that sets it
// although some devices are too old. Gives `mesh::RELAY_SAVED_TEXT`.
boost::asio::awaitable<base::Result<std::string>>
use_own_relay(mesh::RulesAsker asker, std::string entry, bool move_anyway, bool fallback);
// The network's own relays given up; the control plane refuses while the rules route
// post-quantum-only.
boost::asio::awaitable<base::Result<std::string>> use_server_relays(mesh::RulesAsker asker);

// What a join key lets in, as the make-key dialog's choices decide it.
struct JoinKeyTerms {
  proto::DeviceKind kind = proto::DeviceKind::Agent;
  proto::MemberRole role = proto::MemberRole::Member;
  bool many_times = false;
  // 0: it never ends.
  std::uint64_t lifetime_secs = 0;

  friend bool operator==(const JoinKeyTerms&, const JoinKeyTerms&) = default;
};

// The longest that a key which makes admins lasts.
inline constexpr std::uint64_t ADMIN_KEY_LONGEST_SECS = 7 * 86400;

// The dialog's choices as terms: the admin tick counts only for devices; a key that makes admins
// works once and lasts at most ADMIN_KEY_LONGEST_SECS (also when "never" was chosen).
JoinKeyTerms join_key_terms(bool for_machines, bool admins, bool many_times,
                            std::uint64_t lifetime_secs);

// A new join key with `terms` and no person; gives its text: "quorveld join " and the ticket
// for a machine key, the ticket alone for a device key.
boost::asio::awaitable<base::Result<std::string>> make_join_key(mesh::RulesAsker asker,
                                                                JoinKeyTerms terms);
// Revokes the key with the public id `id`: in the signed rules, else by the control plane.
boost::asio::awaitable<base::Result<std::string>> revoke_join_key(mesh::RulesAsker asker,
                                                                  std::string id);
// Changes the fields that `change` sets.
boost::asio::awaitable<base::Result<std::string>>
change_joining_settings(mesh::RulesAsker asker, proto::SettingsChange change);
// Sets company sign-in up with `settings`, or turns it off with none.
boost::asio::awaitable<base::Result<std::string>>
set_up_company_sign_in(mesh::RulesAsker asker, proto::SsoSettings settings);
boost::asio::awaitable<base::Result<std::string>> turn_company_sign_in_off(mesh::RulesAsker asker);

inline constexpr std::string_view ENTER_THE_ISSUER =
    "enter the issuer, the provider's address starting with https://";
inline constexpr std::string_view ENTER_THE_CLIENT_ID =
    "enter the client ID of the application registered at the provider";
inline constexpr std::string_view REDIRECT_PORT_IS_A_NUMBER =
    "the redirect port is a number from 1 to 65535";

// What the company sign-in dialog holds as typed.
struct CompanySignInForm {
  std::string issuer_text;
  std::string client_id_text;
  // The client secret: never logged or shown; wiped when the dialog closes.
  std::string secret_text;
  std::string domains_text;
  std::string port_text;
  std::string domain_hint_text;
  // A secret is stored at the control plane.
  bool has_secret = false;
  bool remove_secret = false;
  bool use_sign_in_name = false;

  CompanySignInForm() = default;
  CompanySignInForm(const CompanySignInForm&) = default;
  CompanySignInForm& operator=(const CompanySignInForm&) = default;
  ~CompanySignInForm();
  friend bool operator==(const CompanySignInForm&, const CompanySignInForm&) = default;
};

// The form filled in from settings in force (the secret stays empty).
CompanySignInForm company_sign_in_form_of(const proto::SsoSettings& settings);

// The settings to send, the fields checked in order: the issuer (trimmed, trailing "/" dropped,
// http or https), the client ID, the domains (split at ",", ";" and blanks, leading "@" dropped,
// lower case), the redirect port (empty or 0 for any), the secret (an empty one removes the
// stored one, none keeps it), the domain hint. The first refusal is the failure (InvalidInput).
base::Result<proto::SsoSettings> company_sign_in_from_form(const CompanySignInForm& form);

} // namespace quorvel::desktop
