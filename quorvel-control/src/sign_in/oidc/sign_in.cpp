/*
 * Stores each network's sign-in settings and decides which person a verified identity belongs to.
 * Settings are normalised, their secret is sealed, and the row is written in one transaction with
 * an activity record; reading reverses this and opens the secret last. `match_sso_user` looks
 * first for the issuer and subject, then for the address, and only then considers adding someone
 * new. A null `acting` device means that the change came from the command line.
 */
#include "quorvel/control/sign_in/oidc/sign_in.h"

#include "quorvel/control/people/store/people.h"

#include "activity/activity_records.h"
#include "store/sqlite_connection.h"
#include "store/transaction.h"
#include "store/typed_text.h"

#include "quorvel/mesh/rules/rule_text.h"
#include "quorvel/mesh/rules/rules_document.h"
#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/typed_text.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/escaped_text.h"
#include "quorvel/base/hex.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace quorvel::control {
namespace {

using detail::Row;
using detail::SqliteConnection;

SsoMatch refused(std::string_view text, std::string_view email) {
  return SsoMatch{SsoMatch::Refused{fmt::format(fmt::runtime(text), email)}};
}

// No stored secret stays none without asking the seal. When opening fails, the cause is replaced
// by one fixed message.
base::Result<std::optional<std::string>> open_secret(std::optional<std::string> stored,
                                                     const SecretSeal& seal) {
  if (!stored) {
    return stored;
  }
  base::Result<std::string> secret = open_secret_text(*stored, seal);
  if (!secret) {
    return StoreError::invalid(std::string(SECRET_NOT_OPENED)).to_error();
  }
  return std::move(*secret);
}

// Replaces whatever issuer and subject the person had. `email` has to be the address as stored,
// since an UPDATE that matches no row still succeeds.
base::Result<void> bind_identity(SqliteConnection& conn, std::string_view network,
                                 const std::string& email, const SignInIdentity& identity) {
  return conn
      .query("UPDATE users SET issuer = ?2, subject = ?3 WHERE network = ?1 AND email = ?4",
             network, identity.issuer, identity.subject, email)
      .execute();
}

// Refused values are shown quoted, so that what was typed shows exactly, control characters too.
base::Error refusal_of(std::string_view text, std::string_view value) {
  return StoreError::invalid(fmt::format(fmt::runtime(text), base::quoted_text(value))).to_error();
}

bool is_hint_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// The settings as they are stored, or the refusal of the first check that fails.
base::Result<SsoConfig> normalise_sso_settings(const SsoConfig& given) {
  // Starts as a copy, so the flags and the port pass through unchanged while the typed texts are
  // rewritten below.
  SsoConfig out = given;
  std::string_view issuer = proto::trim_white_space(given.issuer);
  while (issuer.ends_with('/')) {
    issuer.remove_suffix(1);
  }
  if (!issuer.starts_with("https://") && !(given.allow_http && issuer.starts_with("http://"))) {
    return StoreError::invalid(std::string(ISSUER_NOT_HTTPS)).to_error();
  }
  out.issuer = std::string(issuer);
  // The tenant-less endpoints let in accounts of every tenant.
  if (issuer.starts_with(ENTRA_SIGN_IN_BASE)) {
    const std::string_view rest = issuer.substr(ENTRA_SIGN_IN_BASE.size());
    // Takes the text up to the next slash, or all of it if there is none: `Common/v2.0` gives
    // `common`, which is refused.
    const std::string segment = proto::to_lower_text(rest.substr(0, rest.find('/')));
    if (segment == "organizations" || segment == "consumers" || segment == "common") {
      return StoreError::invalid(fmt::format(fmt::runtime(SHARED_ENTRA_TENANT),
                                             base::quoted_text(segment), ENTRA_SIGN_IN_BASE))
          .to_error();
    }
  }
  out.domain_hint.reset();
  if (given.domain_hint) {
    const std::string_view hint = proto::trim_white_space(*given.domain_hint);
    // A blank hint is stored as none, not refused.
    if (!hint.empty()) {
      if (hint.find('.') == std::string_view::npos ||
          !std::all_of(hint.begin(), hint.end(), is_hint_character)) {
        return refusal_of(INVALID_DOMAIN_HINT, hint);
      }
      out.domain_hint = std::string(hint);
    }
  }
  out.client_id = std::string(proto::trim_white_space(given.client_id));
  if (out.client_id.empty()) {
    return StoreError::invalid(std::string(CLIENT_ID_REQUIRED)).to_error();
  }
  out.domains.clear();
  for (const std::string& typed : given.domains) {
    std::string_view domain = proto::trim_white_space(typed);
    // ` @Example.com ` becomes `example.com`. White space is not trimmed again after the '@', so
    // `@ example.com` keeps its space and is refused below.
    while (domain.starts_with('@')) {
      domain.remove_prefix(1);
    }
    std::string lowered = proto::to_lower_text(domain);
    // White space inside a domain must be refused because `joined` stores the list with spaces
    // between entries: `a b.com` would no longer be one entry. Tenants follow the same rule below
    // but need no dot.
    if (lowered.empty() || lowered.find('.') == std::string::npos ||
        base::has_white_space(lowered)) {
      return refusal_of(INVALID_DOMAIN, lowered);
    }
    out.domains.push_back(std::move(lowered));
  }
  out.allowed_tenants.clear();
  for (const std::string& typed : given.allowed_tenants) {
    std::string lowered = proto::to_lower_text(proto::trim_white_space(typed));
    if (lowered.empty() || base::has_white_space(lowered)) {
      return refusal_of(INVALID_TENANT, lowered);
    }
    out.allowed_tenants.push_back(std::move(lowered));
  }
  // An empty secret means no secret, so nothing is sealed for it. Other secrets are kept as typed,
  // without trimming.
  if (out.client_secret && out.client_secret->empty()) {
    out.client_secret.reset();
  }
  return out;
}

// The secret and its settings never enter the text.
std::string set_up_text(const SsoConfig& settings, bool from_command_line) {
  std::string people;
  if (settings.domains.empty()) {
    people = INVITED_PEOPLE_ONLY;
  }
  // Two domains give `@a.com, @b.com`. With no domains this loop does nothing and the text for
  // invited people stays.
  for (const std::string& domain : settings.domains) {
    people += fmt::format("{}@{}", people.empty() ? "" : ", ", domain);
  }
  return fmt::format(fmt::runtime(SIGN_IN_SET_UP), settings.issuer, settings.client_id, people,
                     settings.accept_username ? IDENTIFIED_BY_USERNAME : std::string_view(),
                     settings.redirect_port != 0
                         ? fmt::format(fmt::runtime(BROWSER_BACK_ON_PORT), settings.redirect_port)
                         : std::string(),
                     from_command_line ? WITH_COMMAND_LINE : std::string_view());
}

std::string joined(const std::vector<std::string>& words) {
  return fmt::format("{}", fmt::join(words, " "));
}

// Columns are read by position, so the numbers must follow the SELECT in `get_sso_settings`: 0 is
// the issuer and 9 the domain hint. One column that does not read fails the whole row.
base::Result<SsoConfig> read_sso_row(const Row& row, const SecretSeal& seal) {
  SsoConfig config;
  base::Result<std::string> issuer = row.text(0);
  if (!issuer) {
    return std::move(issuer.error());
  }
  config.issuer = std::move(*issuer);
  base::Result<std::string> client_id = row.text(1);
  if (!client_id) {
    return std::move(client_id.error());
  }
  config.client_id = std::move(*client_id);
  base::Result<std::optional<std::string>> secret = row.optional_text(2);
  if (!secret) {
    return std::move(secret.error());
  }
  base::Result<std::vector<std::string>> domains = row.word_list(3);
  if (!domains) {
    return std::move(domains.error());
  }
  config.domains = std::move(*domains);
  for (auto [index, flag] :
       {std::pair{4, &config.allow_http}, std::pair{5, &config.accept_username},
        std::pair{6, &config.allow_unverified_email}}) {
    base::Result<bool> value = row.flag(index);
    if (!value) {
      return std::move(value.error());
    }
    *flag = *value;
  }
  base::Result<std::vector<std::string>> tenants = row.word_list(7);
  if (!tenants) {
    return std::move(tenants.error());
  }
  config.allowed_tenants = std::move(*tenants);
  base::Result<std::uint16_t> port = row.port(8);
  if (!port) {
    return std::move(port.error());
  }
  config.redirect_port = *port;
  base::Result<std::optional<std::string>> hint = row.optional_text(9);
  if (!hint) {
    return std::move(hint.error());
  }
  config.domain_hint = std::move(*hint);
  // Opened last: a row that does not read never reaches the seal.
  base::Result<std::optional<std::string>> opened = open_secret(std::move(*secret), seal);
  if (!opened) {
    return std::move(opened.error());
  }
  config.client_secret = std::move(*opened);
  return config;
}

} // namespace

base::Result<void> set_sso_settings(Store& store, std::string_view network,
                                    const SsoConfig& settings, const proto::Device* acting,
                                    std::uint64_t now_ms, const mesh::SigningKeys* signer,
                                    const SecretSeal& seal) {
  base::Result<SsoConfig> normal = normalise_sso_settings(settings);
  if (!normal) {
    return std::move(normal.error());
  }
  std::optional<std::string> stored_secret;
  // Sealing happens before the transaction opens, so a seal that fails leaves the stored settings
  // untouched.
  if (normal->client_secret) {
    base::Result<std::string> sealed = seal_secret_text(*normal->client_secret, seal);
    if (!sealed) {
      return StoreError::invalid(std::string(SECRET_NOT_SEALED)).to_error();
    }
    stored_secret = std::move(*sealed);
  }
  const std::string text = set_up_text(*normal, acting == nullptr);
  // The row and its record go together, so a failing record leaves the earlier settings.
  return detail::with_immediate_transaction(
      store.connection(), [&](SqliteConnection& tx) -> base::Result<void> {
        // Each column is written anew, with nothing merged from an earlier row: settings saved
        // without a secret store none, even if there was one before.
        base::Result<void> written =
            tx.query("INSERT OR REPLACE INTO sso (network, issuer, client_id, client_secret, "
                     "domains, allow_http, accept_username, allow_unverified_email, "
                     "allowed_tenants, redirect_port, domain_hint) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                     network, normal->issuer, normal->client_id, stored_secret,
                     joined(normal->domains), normal->allow_http, normal->accept_username,
                     normal->allow_unverified_email, joined(normal->allowed_tenants),
                     normal->redirect_port, normal->domain_hint)
                .execute();
        if (!written) {
          return written;
        }
        return detail::append_control_activity(tx, network, acting, text, now_ms, signer);
      });
}

base::Result<void> clear_sso_settings(Store& store, std::string_view network,
                                      const proto::Device* acting, std::uint64_t now_ms,
                                      const mesh::SigningKeys* signer) {
  return detail::with_immediate_transaction(
      store.connection(), [&](SqliteConnection& tx) -> base::Result<void> {
        base::Result<std::int64_t> deleted =
            tx.query("DELETE FROM sso WHERE network = ?1", network).run();
        if (!deleted) {
          return std::move(deleted.error());
        }
        // Turning off sign-in that was not set up succeeds and leaves no activity record.
        if (*deleted == 0) {
          return {};
        }
        const std::string text = fmt::format(
            "{}{}", SIGN_IN_TURNED_OFF, acting != nullptr ? std::string_view() : WITH_COMMAND_LINE);
        return detail::append_control_activity(tx, network, acting, text, now_ms, signer);
      });
}

// No row for the network gives none. A row whose secret does not open is an error, not settings
// without a secret.
base::Result<std::optional<SsoConfig>> get_sso_settings(Store& store, std::string_view network,
                                                        const SecretSeal& seal) {
  return store.connection()
      .query("SELECT issuer, client_id, client_secret, domains, allow_http, accept_username, "
             "allow_unverified_email, allowed_tenants, redirect_port, domain_hint FROM sso "
             "WHERE network = ?1",
             network)
      .optional([&seal](const Row& row) { return read_sso_row(row, seal); });
}

// Errors are for failures of the store and for an address that does not parse; a person who may
// not come in gets a `Refused` match with a text to show. The domain and block checks are reached
// only by someone whom neither lookup finds.
base::Result<SsoMatch> match_sso_user(Store& store, std::string_view network,
                                      const SignInIdentity& identity,
                                      std::span<const std::string> domains, std::uint64_t now_ms) {
  SqliteConnection& conn = store.connection();
  base::Result<std::optional<std::string>> known =
      conn.query("SELECT email FROM users WHERE network = ?1 AND issuer = ?2 AND subject = ?3",
                 network, identity.issuer, identity.subject)
          .optional(detail::read_text_column<0>);
  if (!known) {
    return std::move(known.error());
  }
  if (std::optional<std::string>& stored = *known; stored) {
    // The stored address is returned, not the token's, so a person whose address has changed at
    // the provider remains the same member.
    return SsoMatch{SsoMatch::Member{std::move(*stored), false}};
  }

  // People are stored under the normal form of their address, so that is what is compared.
  base::Result<std::string> normal = mesh::parse_email_address(identity.email);
  // An address that does not parse is kept as given, so that the refusals below can show it; it
  // skips the lookup and is turned into an error before anyone is added.
  const std::string email = normal ? *normal : identity.email;
  if (normal) {
    base::Result<std::optional<UserRow>> person = find_user_by_email(store, network, email);
    if (!person) {
      return std::move(person.error());
    }
    if (const std::optional<UserRow>& row = *person; row) {
      const UserRow& found = *row;
      base::Result<std::optional<std::string>> issuer =
          conn.query("SELECT issuer FROM users WHERE id = ?1", found.id).one([](const Row& row) {
            return row.optional_text(0);
          });
      if (!issuer) {
        return std::move(issuer.error());
      }
      // The first query found no row with this issuer and subject, so the same issuer here means
      // another subject: a different account at the same provider that carries this address. It is
      // refused rather than bound over the first.
      if (*issuer == identity.issuer) {
        return refused(SIGNED_IN_WITH_ANOTHER_ACCOUNT, found.user.email);
      }
      // The person has no issuer yet, or a different one. Binding lets the next sign-in match in
      // the first query.
      if (base::Result<void> bound = bind_identity(conn, network, found.user.email, identity);
          !bound) {
        return std::move(bound.error());
      }
      return SsoMatch{SsoMatch::Member{found.user.email, false}};
    }
  }

  const std::size_t at = email.rfind('@');
  // The domain is what follows the last '@', and is empty without one. It is compared exactly with
  // `domains`, so an empty list admits nobody new.
  const std::string_view domain =
      at == std::string::npos ? std::string_view() : std::string_view(email).substr(at + 1);
  if (std::find(domains.begin(), domains.end(), domain) == domains.end()) {
    return refused(NOT_INVITED, email);
  }
  // A block holds for the address or for the account, so changing only one of them does not lift
  // it. The numbered marks refer to the arguments by position, which is why ?4 can stand before
  // ?2.
  base::Result<bool> blocked = conn.query("SELECT 1 FROM blocked WHERE network = ?1 "
                                          "AND (email = ?4 OR (issuer = ?2 AND subject = ?3))",
                                          network, identity.issuer, identity.subject, email)
                                   .exists();
  if (!blocked) {
    return std::move(blocked.error());
  }
  if (*blocked) {
    return refused(REMOVED_BY_ADMIN, email);
  }
  if (!normal) {
    return StoreError::invalid(normal.error().message()).to_error();
  }
  const std::string name = detail::clean_and_cut_text(identity.name, mesh::MAX_PERSON_NAME_BYTES);
  // The person and their account are added together, so a failure leaves no one half-added.
  return detail::with_deferred_transaction(
      conn, [&](SqliteConnection& tx) -> base::Result<SsoMatch> {
        if (base::Result<UserRow> added =
                detail::insert_user(tx, network, email, name, proto::MemberRole::Member, now_ms);
            !added) {
          return std::move(added.error());
        }
        if (base::Result<void> bound = bind_identity(tx, network, email, identity); !bound) {
          return std::move(bound.error());
        }
        // True marks a person added just now; the matches above return false for people who
        // already had a row.
        return SsoMatch{SsoMatch::Member{email, true}};
      });
}

} // namespace quorvel::control
