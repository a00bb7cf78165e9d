#pragma once
// A network's sign-in with an OpenID Connect provider: its settings, one row of `sso` per
// network, and the decision which person of the network a signed-in identity is.
//
//     sso  network, issuer, client_id, client_secret (sealed), domains (lower case, one space
//          between), allow_http, accept_username, allow_unverified_email, allowed_tenants
//          (lower case, one space between), redirect_port (0: any), domain_hint
//
// E-mail addresses are compared in their normal form (`mesh::parse_email_address`), the form
// in which people are stored, so a removed person cannot come back under the same address in
// other letter case. Every operation runs with the caller holding the store's lock.

#include "quorvel/control/activity/activity.h"
#include "quorvel/control/store/secret_seal.h"
#include "quorvel/control/store/store.h"
#include "quorvel/control/store/store_error.h"

#include "quorvel/mesh/rules/rules_signing.h"
#include "quorvel/proto/device.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::control {

// A network's sign-in settings.
struct SsoConfig {
  std::string issuer;
  std::string client_id;
  // In the clear here; kept sealed in `control.db`. Never logged or shown.
  std::optional<std::string> client_secret;
  // E-mail domains whose people join as members by signing in; empty: invited people only.
  std::vector<std::string> domains;
  // The issuer may be an http:// URL.
  bool allow_http = false;
  // A person without an e-mail is identified by their user name.
  bool accept_username = false;
  bool allow_unverified_email = false;
  // Tenant ids of the Microsoft Entra sign-in endpoint that are let in.
  std::vector<std::string> allowed_tenants;
  // The port of the browser's way back; 0 for any.
  std::uint16_t redirect_port = 0;
  std::optional<std::string> domain_hint;

  friend bool operator==(const SsoConfig&, const SsoConfig&) = default;
};

// Who signed in at the provider.
struct SignInIdentity {
  std::string email;
  // The display name the provider gave.
  std::string name;
  std::string issuer;
  std::string subject;
};

// Which person of the network signed in, or why nobody does.
struct SsoMatch {
  struct Member {
    // The address under which the person is known.
    std::string email;
    // Added just now as a member from an allowed domain.
    bool added = false;
    friend bool operator==(const Member&, const Member&) = default;
  };
  struct Refused {
    std::string text;
    friend bool operator==(const Refused&, const Refused&) = default;
  };

  std::variant<Member, Refused> value;

  friend bool operator==(const SsoMatch&, const SsoMatch&) = default;
};

// The refusals of a sign-in, with an e-mail address in place of {}.
inline constexpr std::string_view SIGNED_IN_WITH_ANOTHER_ACCOUNT =
    "{} signed in with a different account before; an admin has to remove and invite them again";
inline constexpr std::string_view NOT_INVITED = "{} is not invited";
inline constexpr std::string_view REMOVED_BY_ADMIN = "{} was removed by an admin";

// `client_secret` holds the secret in the stored form of secret_seal.h.
inline constexpr std::string_view SECRET_NOT_SEALED = "the client secret cannot be sealed";
inline constexpr std::string_view SECRET_NOT_OPENED = "the stored client secret cannot be opened";

// Refusals of sign-in settings; {} is the refused value after its trimming and lower-casing, in
// the quoted form of `base::quoted`.
inline constexpr std::string_view ISSUER_NOT_HTTPS = "the issuer must be an https:// URL";
inline constexpr std::string_view SHARED_ENTRA_TENANT =
    "{} is shared by every Microsoft Entra tenant: use your tenant's ID, {}<tenant ID>/v2.0";
inline constexpr std::string_view INVALID_DOMAIN_HINT = "invalid domain hint {}";
inline constexpr std::string_view CLIENT_ID_REQUIRED = "a client ID is required";
inline constexpr std::string_view INVALID_DOMAIN = "invalid domain {}";
inline constexpr std::string_view INVALID_TENANT = "invalid tenant ID {}";

// The Microsoft Entra ID sign-in endpoint; the first segment of its path is the tenant.
inline constexpr std::string_view ENTRA_SIGN_IN_BASE = "https://login.microsoftonline.com/";
static_assert(ENTRA_SIGN_IN_BASE.size() == 34);

// The control plane's activity records of its changes to the settings.
inline constexpr std::string_view SIGN_IN_SET_UP = "set up sign-in with {} (client {}; {}{}{}){}";
inline constexpr std::string_view INVITED_PEOPLE_ONLY = "invited people only";
inline constexpr std::string_view IDENTIFIED_BY_USERNAME =
    ", identified by username when there is no email";
inline constexpr std::string_view BROWSER_BACK_ON_PORT = ", browser back on port {}";
inline constexpr std::string_view SIGN_IN_TURNED_OFF = "turned sign-in off";
// Ends the texts of changes made on the command line, where no device acts.
inline constexpr std::string_view WITH_COMMAND_LINE = " with quorvel-control";

// Checks and normalises `settings` and makes them the network's, replacing every earlier value,
// with the client secret sealed by `seal` (an empty secret counts as none); the change and the
// control plane's activity record of it (signed by `signer`, naming `acting`, or the command
// line when it is null) are stored together in one transaction, or neither. Refuses with
// `Invalid` and the texts above in the order of the checks: issuer, shared Entra tenant, domain
// hint, client id, each domain, each tenant; then nothing is written. Fails with `Invalid`
// `SECRET_NOT_SEALED`, the failures of `append_control_activity_tx`, or `Db`.
base::Result<void> set_sso_settings(Store& store, std::string_view network,
                                    const SsoConfig& settings, const proto::Device* acting,
                                    std::uint64_t now_ms, const mesh::SigningKeys* signer,
                                    const SecretSeal& seal);

// Turns the network's sign-in off; when it was on, the control plane's activity record of it is
// stored in the same transaction. Fails as `append_control_activity_tx`, or with `Db`, and then
// changes nothing.
base::Result<void> clear_sso_settings(Store& store, std::string_view network,
                                      const proto::Device* acting, std::uint64_t now_ms,
                                      const mesh::SigningKeys* signer);

// The network's settings with the client secret opened by `seal`; none when sign-in is off.
// Fails with `Invalid` `SECRET_NOT_OPENED`, or `Db` (also for a stored port outside 0 to
// 65535).
base::Result<std::optional<SsoConfig>> get_sso_settings(Store& store, std::string_view network,
                                                        const SecretSeal& seal);

// Decides who `identity` is among the network's people, at `now_ms`:
//   1. the person who signed in with this issuer and subject before;
//   2. else the person with this address: bound to this identity unless they signed in with
//      another subject of the same issuer before (refused);
//   3. else, for an address in one of `domains`, a new member, unless an admin removed this
//      address or this identity (refused); without such a domain the address is not invited.
// Refusals are results. Fails with `Invalid` when a new member cannot be added (an address
// that is not one, or is taken meanwhile) and `Db`.
base::Result<SsoMatch> match_sso_user(Store& store, std::string_view network,
                                      const SignInIdentity& identity,
                                      std::span<const std::string> domains, std::uint64_t now_ms);

} // namespace quorvel::control
