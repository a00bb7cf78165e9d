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

#include "quorvel/control/secret_seal.h"
#include "quorvel/control/store.h"
#include "quorvel/control/store_error.h"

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

// A new member's display name is cut to this many bytes.
inline constexpr std::size_t MAX_MEMBER_NAME_BYTES = 128;

// What `client_secret` holds in front of the sealed form, as lower-case hex digits. A value
// without it was written in the clear by an older version and is read as it is.
inline constexpr std::string_view SEALED_SECRET_PREFIX = "sealed:";
inline constexpr std::string_view SECRET_NOT_SEALED = "the client secret cannot be sealed";
inline constexpr std::string_view SECRET_NOT_OPENED = "the stored client secret cannot be opened";

// The network's settings with the client secret opened by `seal`; none when sign-in is off.
// Fails with `Invalid` `SECRET_NOT_OPENED`, or `Db` (also for a stored port outside 0 to
// 65535).
StoreResult<std::optional<SsoConfig>> get_sso_settings(Store& store, std::string_view network,
                                                       const SecretSeal& seal);

// Decides who `identity` is among the network's people, at `now_ms`:
//   1. the person who signed in with this issuer and subject before;
//   2. else the person with this address: bound to this identity unless they signed in with
//      another subject of the same issuer before (refused);
//   3. else, for an address in one of `domains`, a new member, unless an admin removed this
//      address or this identity (refused); without such a domain the address is not invited.
// Refusals are results. Fails with `Invalid` when a new member cannot be added (an address
// that is not one, or is taken meanwhile) and `Db`.
StoreResult<SsoMatch> match_sso_user(Store& store, std::string_view network,
                                     const SignInIdentity& identity,
                                     std::span<const std::string> domains, std::uint64_t now_ms);

} // namespace quorvel::control
