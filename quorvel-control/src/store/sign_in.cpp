/*
 * Reads a network's single sign-on settings and decides which member a signed-in identity belongs
 * to. The match tries the issuer and subject already bound to a person, then the address, then the
 * address's domain, which may add a new member. Each step runs only if the one before found
 * nobody, so the domain list and the blocked list are not consulted for people already in `users`.
 * A refusal is a normal result carrying text to show, while store failures and unreadable data
 * come back as errors.
 */
#include "quorvel/control/sign_in.h"

#include "quorvel/control/people.h"

#include "store/connection.h"
#include "store/typed_text.h"

#include "quorvel/mesh/rule_text.h"
#include "quorvel/proto/dns_names.h"

#include "quorvel/base/hex.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::control {
namespace {

using detail::Connection;
using detail::Row;

SsoMatch refused(std::string_view text, std::string_view email) {
  // `fmt::runtime` is needed because the text arrives as a parameter and cannot be checked at
  // compile time. A text without a placeholder is fine, as fmt ignores the surplus argument.
  return SsoMatch{SsoMatch::Refused{fmt::format(fmt::runtime(text), email)}};
}

StoreResult<std::optional<std::string>> open_secret(std::optional<std::string> stored,
                                                    const SecretSeal& seal) {
  // No secret, or one stored without the sealed prefix, goes back unchanged and never touches the
  // seal.
  if (!stored || !stored->starts_with(SEALED_SECRET_PREFIX)) {
    return stored;
  }
  base::Result<base::Bytes> sealed =
      base::from_hex(std::string_view(*stored).substr(SEALED_SECRET_PREFIX.size()));
  // Bad hex here and a failed opening below give the same message, so the caller cannot tell them
  // apart.
  if (!sealed) {
    return std::unexpected(StoreError::invalid(std::string(SECRET_NOT_OPENED)));
  }
  base::Result<std::string> secret = seal.open(*sealed);
  if (!secret) {
    return std::unexpected(StoreError::invalid(std::string(SECRET_NOT_OPENED)));
  }
  return std::move(*secret);
}

// TODO(#7): take the store's insert_user once it lands.
StoreResult<void> add_member(Connection& conn, std::string_view network, const std::string& email,
                             std::string_view name, std::uint64_t now_ms) {
  StoreResult<void> inserted =
      conn.query("INSERT INTO users (network, email, name, role, created_ms) "
                 "VALUES (?1, ?2, ?3, 'member', ?4)",
                 network, email, proto::trim_white_space(name), now_ms)
          .execute();
  if (!inserted) {
    // A constraint failure is reported as an address already in the network; other failures keep
    // the store's error. The cause may be null, so it is checked before its code is read.
    const DbError* cause = inserted.error().cause();
    if (cause != nullptr && cause->code == SQLITE_CONSTRAINT) {
      return std::unexpected(StoreError::invalid(email + " is already in this network"));
    }
    return inserted;
  }
  // Someone who is a member again must not stay listed as blocked under the same address. This
  // runs only after the insert succeeded.
  return conn.query("DELETE FROM blocked WHERE network = ?1 AND email = ?2", network, email)
      .execute();
}

// Replaces whatever issuer and subject the person had. As an UPDATE it needs the row to exist:
// without one it changes nothing and still succeeds.
StoreResult<void> bind_identity(Connection& conn, std::string_view network,
                                const std::string& email, const SignInIdentity& identity) {
  return conn
      .query("UPDATE users SET issuer = ?2, subject = ?3 WHERE network = ?1 AND email = ?4",
             network, identity.issuer, identity.subject, email)
      .execute();
}

// Columns are read by position, so the numbers here must follow the SELECT in `get_sso_settings`;
// a column added in the middle there shifts every later index. The first column that fails to read
// ends the row with its error.
StoreResult<SsoConfig> read_sso_row(const Row& row, const SecretSeal& seal) {
  SsoConfig config;
  StoreResult<std::string> issuer = row.text(0);
  if (!issuer) {
    return std::unexpected(std::move(issuer.error()));
  }
  config.issuer = std::move(*issuer);
  StoreResult<std::string> client_id = row.text(1);
  if (!client_id) {
    return std::unexpected(std::move(client_id.error()));
  }
  config.client_id = std::move(*client_id);
  StoreResult<std::optional<std::string>> secret = row.optional_text(2);
  if (!secret) {
    return std::unexpected(std::move(secret.error()));
  }
  StoreResult<std::vector<std::string>> domains = row.word_list(3);
  if (!domains) {
    return std::unexpected(std::move(domains.error()));
  }
  config.domains = std::move(*domains);
  // The three flags differ only in column and target, so each index is paired with the field it
  // fills: 4, 5 and 6 in SELECT order.
  for (auto [index, flag] :
       {std::pair{4, &config.allow_http}, std::pair{5, &config.accept_username},
        std::pair{6, &config.allow_unverified_email}}) {
    StoreResult<bool> value = row.flag(index);
    if (!value) {
      return std::unexpected(std::move(value.error()));
    }
    *flag = *value;
  }
  StoreResult<std::vector<std::string>> tenants = row.word_list(7);
  if (!tenants) {
    return std::unexpected(std::move(tenants.error()));
  }
  config.allowed_tenants = std::move(*tenants);
  StoreResult<std::uint16_t> port = row.port(8);
  if (!port) {
    return std::unexpected(std::move(port.error()));
  }
  config.redirect_port = *port;
  StoreResult<std::optional<std::string>> hint = row.optional_text(9);
  if (!hint) {
    return std::unexpected(std::move(hint.error()));
  }
  config.domain_hint = std::move(*hint);
  // Opened last: a row that does not read never reaches the seal.
  StoreResult<std::optional<std::string>> opened = open_secret(std::move(*secret), seal);
  if (!opened) {
    return std::unexpected(std::move(opened.error()));
  }
  config.client_secret = std::move(*opened);
  return config;
}

} // namespace

// A network without a row gives none, which is not an error.
StoreResult<std::optional<SsoConfig>> get_sso_settings(Store& store, std::string_view network,
                                                       const SecretSeal& seal) {
  return store.connection()
      .query("SELECT issuer, client_id, client_secret, domains, allow_http, accept_username, "
             "allow_unverified_email, allowed_tenants, redirect_port, domain_hint FROM sso "
             "WHERE network = ?1",
             network)
      .optional([&seal](const Row& row) { return read_sso_row(row, seal); });
}

StoreResult<SsoMatch> match_sso_user(Store& store, std::string_view network,
                                     const SignInIdentity& identity,
                                     std::span<const std::string> domains, std::uint64_t now_ms) {
  Connection& conn = store.connection();
  // A bound identity wins before the address is looked at, so a person whose address changed at
  // the provider still matches the same member.
  StoreResult<std::optional<std::string>> known =
      conn.query("SELECT email FROM users WHERE network = ?1 AND issuer = ?2 AND subject = ?3",
                 network, identity.issuer, identity.subject)
          .optional(detail::read_text_column<0>);
  if (!known) {
    return std::unexpected(std::move(known.error()));
  }
  if (std::optional<std::string>& email = *known; email) {
    // The second field is true only for a member this call has just added.
    return SsoMatch{SsoMatch::Member{std::move(*email), false}};
  }

  // People are stored under the normal form of their address, so that is what is compared.
  base::Result<std::string> normal = mesh::parse_email_address(identity.email);
  // An address that does not parse is kept as received, for the domain test, the blocked lookup
  // and the refusal texts.
  const std::string email = normal ? *normal : identity.email;
  if (normal) {
    StoreResult<std::optional<UserRow>> person = find_user_by_email(store, network, email);
    if (!person) {
      return std::unexpected(std::move(person.error()));
    }
    if (const std::optional<UserRow>& row = *person; row) {
      const UserRow& found = *row;
      StoreResult<std::optional<std::string>> issuer =
          conn.query("SELECT issuer FROM users WHERE id = ?1", found.id).one([](const Row& row) {
            return row.optional_text(0);
          });
      if (!issuer) {
        return std::unexpected(std::move(issuer.error()));
      }
      // The lookup by issuer and subject found nobody, so an equal issuer here means the person is
      // bound to another subject there. With no stored issuer, or a different one, the identity is
      // bound below.
      if (*issuer == identity.issuer) {
        return refused(SIGNED_IN_WITH_ANOTHER_ACCOUNT, found.user.email);
      }
      if (StoreResult<void> bound = bind_identity(conn, network, found.user.email, identity);
          !bound) {
        return std::unexpected(std::move(bound.error()));
      }
      return SsoMatch{SsoMatch::Member{found.user.email, false}};
    }
  }

  const std::size_t at = email.rfind('@');
  // The last `@` decides: in `ann@corp` it is at 3, so the domain is `corp`. Without one the
  // domain is empty.
  const std::string_view domain =
      at == std::string::npos ? std::string_view() : std::string_view(email).substr(at + 1);
  if (std::find(domains.begin(), domains.end(), domain) == domains.end()) {
    return refused(NOT_INVITED, email);
  }
  // The address and the identity are each enough to match, so a removed person is recognised even
  // after one of the two has changed.
  StoreResult<bool> blocked =
      conn.query("SELECT 1 FROM blocked WHERE network = ?1 AND (email = ?4 OR (issuer = ?2 AND "
                 "subject = ?3))",
                 network, identity.issuer, identity.subject, email)
          .exists();
  if (!blocked) {
    return std::unexpected(std::move(blocked.error()));
  }
  if (*blocked) {
    return refused(REMOVED_BY_ADMIN, email);
  }
  // Checked only now so that a refusal for the domain or a block comes first. It has to precede
  // the insert, which needs the normal form.
  if (!normal) {
    return std::unexpected(StoreError::invalid(normal.error().message()));
  }
  const std::string name = detail::clean_and_cut_text(identity.name, MAX_MEMBER_NAME_BYTES);
  // The row must be inserted before the identity is bound, since binding updates an existing row.
  if (StoreResult<void> added = add_member(conn, network, email, name, now_ms); !added) {
    return std::unexpected(std::move(added.error()));
  }
  if (StoreResult<void> bound = bind_identity(conn, network, email, identity); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  return SsoMatch{SsoMatch::Member{email, true}};
}

} // namespace quorvel::control
