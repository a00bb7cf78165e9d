/*
 * Carries out the changes offered on the joining and relay pages, as coroutines that end in a
 * sentence to show or in an error. Relays and company sign-in are set by a request to the
 * network's server, while own-relay routing and new join keys go through the signed rules.
 * Revoking a key tries the signed rules first and turns to the server when no signed change was
 * made. The rest converts stored sign-in settings into an editable form and back, checking what
 * was typed before anything is sent.
 */
#include "quorvel/desktop/joining_relays/joining_relays_actions.h"

#include "quorvel/desktop/joining_relays/network_sections_load.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/fields.h"

#include "quorvel/mesh/control_client/admin_requests.h"
#include "quorvel/mesh/node/relay_check.h"
#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/client/rules_invite.h"
#include "quorvel/mesh/rules/client/settings_change.h"
#include "quorvel/mesh/rules/client/signed_change.h"
#include "quorvel/mesh/rules/client/trust_control_client.h"
#include "quorvel/mesh/rules/draft/rules_draft_people.h"
#include "quorvel/mesh/rules/ticket_text.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace quorvel::desktop {

namespace asio = boost::asio;

namespace {

// Gives direct requests the same time limit as the signed changes. Build it before the asker is
// moved away, since it reads the asker's node and control.
mesh::ControlTarget actions_target(const mesh::RulesAsker& asker) {
  return mesh::ControlTarget{asker.node, asker.control, NETWORK_SECTIONS_LIMIT};
}

// For a change that is ruled out before it is sent, by what was typed or by the relays the network
// has now.
base::Error refusal(std::string_view text) {
  return base::Error(std::string(text), base::ErrorKind::InvalidInput);
}

// Passing nullopt in place of a change makes this the reading half of the get-or-set request. The
// asker comes by value, so the coroutine holds its own across the wait.
asio::awaitable<base::Result<proto::NetworkRelays>> relays_now(mesh::RulesAsker asker) {
  auto asking = mesh::get_or_set_network_relays(actions_target(asker), std::nullopt);
  co_return co_await std::move(asking);
}

} // namespace

// Reads the relay list and writes it back with the new flag, because one request carries both. The
// argument is the state on screen and the opposite is sent: shown true sends fallback false, even
// if somebody else has switched it off meanwhile.
asio::awaitable<base::Result<std::string>> switch_relay_fallback(mesh::RulesAsker asker,
                                                                 bool shown) {
  base::Result<proto::NetworkRelays> relays = co_await relays_now(asker);
  if (!relays) {
    co_return std::move(relays.error());
  }
  // With no relay of its own the network has nothing to fall back from, so the change ends here
  // and nothing is set.
  if (relays->relays.empty()) {
    co_return refusal(NO_OWN_RELAYS);
  }
  proto::ControlRequest::SetRelays change;
  // The list just read goes back, not the one on the page, so a relay changed since the page was
  // loaded is kept.
  change.relays = std::move(relays->relays);
  change.fallback = !shown;
  // This is the field that the "Move anyway" box fills in use_own_relay. Here the relays stay the
  // same, so the user is not asked.
  change.force = true;
  auto setting = mesh::get_or_set_network_relays(actions_target(asker), std::move(change));
  base::Result<proto::NetworkRelays> set = co_await std::move(setting);
  if (!set) {
    co_return std::move(set.error());
  }
  co_return std::string(kit::SAVED);
}

// Takes the state on screen and asks for its opposite. Turning on first needs a relay of the
// network's own; turning off first looks whether the rules have a post-quantum part at all. Both
// then edit the draft and have it signed.
asio::awaitable<base::Result<std::string>> switch_pq_only_routing(mesh::RulesAsker asker,
                                                                  bool shown) {
  const bool wanted = !shown;
  // A failed read also stops the change: without the list nobody knows whether devices would be
  // left without a relay.
  if (wanted) {
    base::Result<proto::NetworkRelays> relays = co_await relays_now(asker);
    if (!relays) {
      co_return std::move(relays.error());
    }
    if (relays->relays.empty()) {
      co_return refusal(PQ_ONLY_NEEDS_OWN_RELAY);
    }
  }
  if (!wanted) {
    // Off where the rules have no such routing to turn off: nothing to sign. A signed change
    // would still hand in a version (it binds this device's post-quantum key on the way).
    auto bringing = mesh::ensure_rules_current(asker, NETWORK_SECTIONS_LIMIT);
    base::Result<std::shared_ptr<const mesh::Known>> known = co_await std::move(bringing);
    if (!known) {
      co_return std::move(known.error());
    }
    // The pointer itself may be null, so it is tested before the document is read.
    if (!*known || !(*known)->document.pq) {
      co_return std::string(PQ_ONLY_SAVED);
    }
  }
  // Runs later, inside the signing call, so it holds its own copy of the wanted state. An error
  // returned from here is meant to stop the change.
  mesh::DraftChange step = [wanted](mesh::RulesDraft& draft) -> base::Result<void> {
    if (draft.document.pq) {
      draft.document.pq->own_routes = wanted;
      return base::ok();
    }
    // Reached only when the draft has no post-quantum part. Turning on cannot be recorded then and
    // is refused; turning off leaves the draft as it is.
    if (wanted) {
      return base::Error(std::string(PQ_ONLY_NEEDS_PQ_SIGNATURES), base::ErrorKind::Unsupported);
    }
    return base::ok();
  };
  auto changing =
      mesh::run_signed_draft_change(std::move(asker), NETWORK_SECTIONS_LIMIT, std::move(step));
  base::Result<bool> changed = co_await std::move(changing);
  if (!changed) {
    co_return std::move(changed.error());
  }
  // False means that no signed change was made. That is a failure when turning on, but fine when
  // turning off, where the routing is not in force anyway.
  if (!*changed && wanted) {
    co_return base::Error(std::string(PQ_ONLY_NEEDS_SIGNED_RULES), base::ErrorKind::Unsupported);
  }
  co_return std::string(PQ_ONLY_SAVED);
}

// Tries the relay from this computer before the server is asked to move the network to it, so an
// entry that fails the check leaves the relays as they were. The same trimmed text is checked and
// then saved.
asio::awaitable<base::Result<std::string>> use_own_relay(mesh::RulesAsker asker, std::string entry,
                                                         bool move_anyway, bool fallback) {
  std::string trimmed(base::trim_white_space(entry));
  auto checking = mesh::check_relay(
      asker.node.runtime, trimmed,
      std::chrono::duration_cast<std::chrono::milliseconds>(mesh::RELAY_CHECK_WAIT));
  base::Result<void> usable = co_await std::move(checking);
  if (!usable) {
    co_return std::move(usable.error()).context("{}", mesh::RELAY_CHECK_FAILED_CONTEXT);
  }
  proto::ControlRequest::SetRelays change;
  // The request names this one entry as the whole list; it does not add to the relays in use.
  change.relays = {std::move(trimmed)};
  change.fallback = fallback;
  change.force = move_anyway;
  auto setting = mesh::get_or_set_network_relays(actions_target(asker), std::move(change));
  base::Result<proto::NetworkRelays> set = co_await std::move(setting);
  if (!set) {
    co_return std::move(set.error());
  }
  co_return std::string(mesh::RELAY_SAVED_TEXT);
}

// The relay list is left unfilled, so the request names no relay of the network's own.
asio::awaitable<base::Result<std::string>> use_server_relays(mesh::RulesAsker asker) {
  proto::ControlRequest::SetRelays change;
  change.fallback = false;
  change.force = false;
  auto setting = mesh::get_or_set_network_relays(actions_target(asker), std::move(change));
  base::Result<proto::NetworkRelays> set = co_await std::move(setting);
  if (!set) {
    co_return std::move(set.error());
  }
  co_return std::string(SERVER_RELAYS_SAVED);
}

// Turns the dialog's choices into terms that fit together. An admin tick left over from before
// does not count for machines: for_machines and admins both true give an Agent key with the Member
// role, which may still work many times. A key that makes admins works once and has a limited
// lifetime.
JoinKeyTerms join_key_terms(bool for_machines, bool admins, bool many_times,
                            std::uint64_t lifetime_secs) {
  const bool makes_admins = !for_machines && admins;
  JoinKeyTerms terms;
  terms.kind = for_machines ? proto::DeviceKind::Agent : proto::DeviceKind::Client;
  terms.role = makes_admins ? proto::MemberRole::Admin : proto::MemberRole::Member;
  terms.lifetime_secs = lifetime_secs;
  // Zero stands for a key that does not expire, so it needs its own test: as a number it would
  // pass as shorter than the limit. An admin key asked for with 0 gets ADMIN_KEY_LONGEST_SECS.
  if (makes_admins && (lifetime_secs == 0 || lifetime_secs > ADMIN_KEY_LONGEST_SECS)) {
    terms.lifetime_secs = ADMIN_KEY_LONGEST_SECS;
  }
  terms.many_times = many_times && !makes_admins;
  return terms;
}

// Creates the key in the signed rules and returns the text to hand out. That text reaches the open
// dialog through the outcome of the action, so it has to be complete as it stands.
asio::awaitable<base::Result<std::string>> make_join_key(mesh::RulesAsker asker,
                                                         JoinKeyTerms terms) {
  base::Result<mesh::SigningKeys> keys = mesh::device_signing_keys(*asker.key);
  if (!keys) {
    co_return std::move(keys.error());
  }
  mesh::InviteRequest request;
  request.kind = terms.kind;
  request.role = terms.role;
  request.reusable = terms.many_times;
  request.validity_secs = terms.lifetime_secs;
  // Both are taken before the asker is moved into the client, because the invite session needs
  // them beside it. The shared pointer keeps the keeper alive until this coroutine ends.
  std::shared_ptr<mesh::RulesKeeper> keeper = asker.keeper;
  base::Clock& clock = *asker.node.runtime.clock;
  mesh::TrustControlClient client(std::move(asker));
  auto inviting = mesh::create_invite_in_rules(
      std::move(request),
      std::chrono::duration_cast<std::chrono::milliseconds>(NETWORK_SECTIONS_LIMIT),
      mesh::InviteSession{*keeper, *keys, client, clock});
  base::Result<mesh::IssuedTicket> issued = co_await std::move(inviting);
  if (!issued) {
    co_return std::move(issued.error());
  }
  base::Result<std::string> text = mesh::encode_join_ticket(issued->ticket);
  if (!text) {
    co_return std::move(text.error());
  }
  // Machines get a whole command to run, devices get the bare ticket to enter in the app.
  if (terms.kind == proto::DeviceKind::Agent) {
    co_return fmt::format("quorveld join {}", *text);
  }
  co_return std::move(*text);
}

// Tries the signed rules first and asks the server directly only when that made no change. An
// error on the first way is returned and does not lead to the second.
asio::awaitable<base::Result<std::string>> revoke_join_key(mesh::RulesAsker asker, std::string id) {
  // Made now because the asker is moved into the signed change, while the second way below still
  // needs a target.
  const mesh::ControlTarget target = actions_target(asker);
  // Holds a copy of the id, since the original is still needed for the request to the server.
  mesh::DraftChange step = [id](mesh::RulesDraft& draft) -> base::Result<void> {
    base::Result<proto::JoinKeyInfo> revoked = mesh::revoke_join_key_in_draft(draft, id);
    if (!revoked) {
      return std::move(revoked.error());
    }
    return base::ok();
  };
  auto changing =
      mesh::run_signed_draft_change(std::move(asker), NETWORK_SECTIONS_LIMIT, std::move(step));
  base::Result<bool> changed = co_await std::move(changing);
  if (!changed) {
    co_return std::move(changed.error());
  }
  if (!*changed) {
    auto revoking = mesh::revoke_control_join_key(target, std::move(id));
    base::Result<void> revoked = co_await std::move(revoking);
    if (!revoked) {
      co_return std::move(revoked.error());
    }
  }
  co_return std::string(KEY_REVOKED);
}

// Shared by the approval switch and the access days. The settings that come back are dropped; the
// page shows the new values once it has loaded again.
asio::awaitable<base::Result<std::string>> change_joining_settings(mesh::RulesAsker asker,
                                                                   proto::SettingsChange change) {
  auto changing =
      mesh::change_settings_as_admin(std::move(change), std::move(asker), NETWORK_SECTIONS_LIMIT);
  base::Result<mesh::NetworkSettings> changed = co_await std::move(changing);
  if (!changed) {
    co_return std::move(changed.error());
  }
  co_return std::string(kit::SAVED);
}

asio::awaitable<base::Result<std::string>> set_up_company_sign_in(mesh::RulesAsker asker,
                                                                  proto::SsoSettings settings) {
  auto setting = mesh::set_sign_in_settings(actions_target(asker), std::move(settings));
  base::Result<std::optional<proto::SsoSettings>> set = co_await std::move(setting);
  if (!set) {
    co_return std::move(set.error());
  }
  co_return std::string(SIGN_IN_SAVED);
}

// Uses the same request as setting up, with nullopt where the settings would be.
asio::awaitable<base::Result<std::string>> turn_company_sign_in_off(mesh::RulesAsker asker) {
  auto setting = mesh::set_sign_in_settings(actions_target(asker), std::nullopt);
  base::Result<std::optional<proto::SsoSettings>> set = co_await std::move(setting);
  if (!set) {
    co_return std::move(set.error());
  }
  co_return std::string(SIGN_IN_OFF);
}

// Runs for copies of the form too, so the copy that the dialog makes to notice edits also wipes
// its secret.
CompanySignInForm::~CompanySignInForm() {
  kit::wipe_secret_text(secret_text);
}

// Fills the form for editing. The secret field stays blank and only has_secret tells that one is
// stored; leaving the field blank later sends no new secret.
CompanySignInForm company_sign_in_form_of(const proto::SsoSettings& settings) {
  CompanySignInForm form;
  form.issuer_text = settings.issuer;
  form.client_id_text = settings.client_id;
  for (const std::string& domain : settings.domains) {
    // The comma is one of the separators that sign_in_domains splits at, so an unedited list reads
    // back the same.
    if (!form.domains_text.empty()) {
      form.domains_text += ", ";
    }
    form.domains_text += domain;
  }
  // Zero means that no port is fixed. It is shown as a blank field, which redirect_port_of reads
  // back as 0.
  if (settings.redirect_port != 0) {
    form.port_text = fmt::format("{}", settings.redirect_port);
  }
  form.domain_hint_text = settings.domain_hint.value_or("");
  form.has_secret = settings.has_secret;
  form.use_sign_in_name = settings.accept_username;
  return form;
}

namespace {

// Splits typed domains at commas, semicolons and white space. " @Example.com, b.org;" gives
// example.com and b.org: the empty pieces after the comma and the semicolon are dropped.
// Duplicates stay, and whether a piece is a real domain is not checked.
std::vector<std::string> sign_in_domains(std::string_view text) {
  std::vector<std::string> domains;
  std::size_t start = 0;
  // Start may equal the size after a trailing separator. substr is still valid there and gives an
  // empty piece, which ends the loop.
  while (start <= text.size()) {
    const std::size_t end = text.find_first_of(", ;\t\r\n", start);
    std::string_view piece = base::trim_white_space(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    while (!piece.empty() && piece.front() == '@') {
      piece.remove_prefix(1);
    }
    if (!piece.empty()) {
      std::string domain(piece);
      for (char& c : domain) {
        c = base::ascii_lower(c);
      }
      domains.push_back(std::move(domain));
    }
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  return domains;
}

// Blank gives 0, "+8080" gives 8080, and "65536" or "80a" is refused.
base::Result<std::uint16_t> redirect_port_of(std::string_view typed) {
  std::string_view text = base::trim_white_space(typed);
  if (text.empty()) {
    return std::uint16_t{0};
  }
  // std::from_chars does not take a leading plus, so one is removed first. A second one fails the
  // digit test below.
  if (text.front() == '+') {
    text.remove_prefix(1);
  }
  std::uint32_t port = 0;
  const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Emptiness is tested before front(), because a lone "+" leaves no text. The end pointer catches
  // trailing characters, and the range is checked in 32 bits before the value is narrowed.
  if (text.empty() || text.front() < '0' || text.front() > '9' || problem != std::errc{} ||
      end != text.data() + text.size() || port > 65535) {
    return refusal(REDIRECT_PORT_IS_A_NUMBER);
  }
  return static_cast<std::uint16_t>(port);
}

} // namespace

// Checks the issuer, the client ID and the port in that order and returns the first problem, so
// the user mends one at a time.
base::Result<proto::SsoSettings> company_sign_in_from_form(const CompanySignInForm& form) {
  proto::SsoSettings settings;
  std::string_view issuer = base::trim_white_space(form.issuer_text);
  while (!issuer.empty() && issuer.back() == '/') {
    issuer.remove_suffix(1);
  }
  if (issuer.empty() || (!issuer.starts_with("https://") && !issuer.starts_with("http://"))) {
    return refusal(ENTER_THE_ISSUER);
  }
  settings.issuer = std::string(issuer);
  const std::string_view client_id = base::trim_white_space(form.client_id_text);
  if (client_id.empty()) {
    return refusal(ENTER_THE_CLIENT_ID);
  }
  settings.client_id = std::string(client_id);
  settings.domains = sign_in_domains(form.domains_text);
  base::Result<std::uint16_t> port = redirect_port_of(form.port_text);
  if (!port) {
    return std::move(port.error());
  }
  settings.redirect_port = *port;
  // The secret has three states: set but empty asks for removal, set with text replaces it, and
  // unset means that nothing was typed. The removal box wins over text still in the field.
  if (form.remove_secret) {
    settings.client_secret = std::string();
  } else if (const std::string_view secret = base::trim_white_space(form.secret_text);
             !secret.empty()) {
    settings.client_secret = std::string(secret);
  }
  settings.has_secret = form.has_secret;
  // A blank hint stays unset instead of becoming an empty one.
  if (const std::string_view hint = base::trim_white_space(form.domain_hint_text); !hint.empty()) {
    settings.domain_hint = std::string(hint);
  }
  settings.accept_username = form.use_sign_in_name;
  return settings;
}

} // namespace quorvel::desktop
