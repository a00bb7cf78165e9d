#pragma once
// `sso set`, `sso show`, `sso clear` and `sso ticket`: a network's sign-in with an OpenID
// Connect provider, kept in the store, and the network's sign-in ticket, which carries none of
// the settings (the running server reads them when someone signs in).
//
// Names in these texts are shown quoted as they were typed, so that blanks and control
// characters show.

#include "quorvel/control/main/command_line.h"
#include "quorvel/control/main/control_main.h"

#include "quorvel/base/error.h"
#include "quorvel/base/overloaded.h"

#include <string_view>
#include <variant>

namespace quorvel::control {

// "{}" is the network's name, quoted.
inline constexpr std::string_view SSO_SET_UP =
    "sign-in set up for {}; restart `quorvel-control run` if it is running";
inline constexpr std::string_view SSO_NOT_SET_UP = "sign-in is not set up for {}";
inline constexpr std::string_view SSO_TURNED_OFF = "sign-in turned off for {}";
// The name quoted, then as typed.
inline constexpr std::string_view SSO_TICKET_NOT_SET_UP =
    "sign-in is not set up for {}: `quorvel-control sso set {} ...`";

// The lines of `sso show`, "{}" the value.
inline constexpr std::string_view SSO_SHOW_ISSUER = "issuer:     {}";
inline constexpr std::string_view SSO_SHOW_CLIENT_ID = "client ID:  {}";
inline constexpr std::string_view SSO_SHOW_SECRET = "secret:     {}";
inline constexpr std::string_view SSO_SECRET_SET = "set";
inline constexpr std::string_view SSO_SECRET_NONE = "none";
inline constexpr std::string_view SSO_SHOW_DOMAINS = "domains:    {}";
inline constexpr std::string_view SSO_INVITES_ONLY = "none (invites only)";
inline constexpr std::string_view SSO_SHOW_IDENTIFY = "identify by {}";
inline constexpr std::string_view SSO_BY_EMAIL = "email";
inline constexpr std::string_view SSO_BY_EMAIL_OR_USERNAME = "email, else username";
inline constexpr std::string_view SSO_SHOW_TENANTS = "tenants:    {}";
inline constexpr std::string_view SSO_VERIFIED_OPTIONAL =
    "verified:   optional (warning: missing email_verified is accepted; re-run `sso set` to "
    "require it)";
inline constexpr std::string_view SSO_VERIFIED_REQUIRED = "verified:   required";
inline constexpr std::string_view SSO_SHOW_BROWSER_PORT =
    "browser:    back to http://127.0.0.1:{}/quorvel";
inline constexpr std::string_view SSO_SHOW_BROWSER_ANY_PORT =
    "browser:    back to http://127.0.0.1/quorvel, any port";
inline constexpr std::string_view SSO_SHOW_HINT = "hint:       {}";

// The commands that `run_sso_command` carries out.
using SsoCommands = std::variant<SsoSet, SsoShow, SsoClear, SsoTicket>;
template <class C>
concept SsoCommand = base::AlternativeOf<C, SsoCommands>;

// Carries out one of the `sso` commands on the store at `context.db_path`, the client secret
// sealed under the machine key of `context.state_dir`. Results go to standard output; the
// ticket's instructions to standard error.
base::Result<void> run_sso_command(const ControlContext& context, const SsoCommands& command);

} // namespace quorvel::control
