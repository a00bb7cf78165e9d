/*
 * Gathers what the network sections show by asking five questions together and folding the replies
 * into one NetworkSectionsData. The questions are built from a RulesAsker as callables, so the
 * loader knows nothing of how a reply is obtained. Rules, settings and keys are required: an error
 * in one of them fails the whole load. Relays and sign-in are optional, and their errors travel
 * inside the data as text.
 */
#include "quorvel/desktop/joining_relays/network_sections_load.h"

#include "quorvel/mesh/computers/network_lists.h"
#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/client/settings_change.h"

#include "quorvel/base/awaitable_operators.h"

#include <memory>
#include <tuple>
#include <utility>

namespace quorvel::desktop {

namespace asio = boost::asio;

namespace {

mesh::ControlTarget sections_target(const mesh::RulesAsker& asker) {
  return mesh::ControlTarget{asker.node, asker.control, NETWORK_SECTIONS_LIMIT};
}

asio::awaitable<base::Result<SectionsRules>> sections_rules(mesh::RulesAsker asker) {
  auto bringing = mesh::ensure_rules_current(std::move(asker), NETWORK_SECTIONS_LIMIT);
  base::Result<std::shared_ptr<const mesh::Known>> known = co_await std::move(bringing);
  if (!known) {
    co_return std::move(known.error());
  }
  SectionsRules rules;
  // A successful result can still hold a null pointer. In that case both flags stay as
  // SectionsRules sets them by default, and the load goes on.
  if (*known) {
    rules.signed_rules = true;
    const std::optional<mesh::PostQuantum>& pq = (*known)->document.pq;
    // True only if the document has a pq part and that part sets own_routes; an absent part counts
    // as false.
    rules.pq_only = pq && pq->own_routes;
  }
  co_return rules;
}

asio::awaitable<base::Result<mesh::NetworkSettings>> sections_settings(mesh::RulesAsker asker) {
  // Passes a default-constructed SettingsChange and uses the call for the settings it returns.
  auto reading = mesh::change_settings_as_admin(proto::SettingsChange{}, std::move(asker),
                                                NETWORK_SECTIONS_LIMIT);
  co_return co_await std::move(reading);
}

asio::awaitable<base::Result<std::vector<proto::JoinKeyInfo>>>
sections_keys(mesh::RulesAsker asker) {
  auto listing = mesh::list_join_keys_for_view(std::move(asker), NETWORK_SECTIONS_LIMIT);
  co_return co_await std::move(listing);
}

asio::awaitable<base::Result<proto::NetworkRelays>> sections_relays(mesh::ControlTarget target) {
  // The nullopt takes the place of a new relay value, so this call asks for the relays and sets
  // none.
  auto asking = mesh::get_or_set_network_relays(std::move(target), std::nullopt);
  co_return co_await std::move(asking);
}

asio::awaitable<base::Result<CompanySignIn>> sections_sign_in(mesh::ControlTarget target) {
  auto asking = mesh::ask_company_sign_in(std::move(target));
  base::Result<proto::ControlReply::Sso> sso = co_await std::move(asking);
  if (!sso) {
    co_return std::move(sso.error());
  }
  co_return CompanySignIn{std::move(sso->settings), std::move(sso->ticket)};
}

// Turns a failed answer into its error text, so that a section can show the failure in place of
// its value.
template <class T> std::variant<T, std::string> value_or_text(base::Result<T> answer) {
  if (answer) {
    return std::move(*answer);
  }
  return answer.error().chain_text();
}

} // namespace

NetworkSectionsQuestions network_sections_questions(mesh::RulesAsker asker) {
  NetworkSectionsQuestions questions;
  // Each callable holds its own copy of what it needs and hands another copy to the coroutine, so
  // a question may be asked after the caller's asker is gone, and more than once.
  questions.rules = [asker] {
    return sections_rules(asker);
  };
  questions.settings = [asker] {
    return sections_settings(asker);
  };
  questions.keys = [asker] {
    return sections_keys(asker);
  };
  questions.relays = [target = sections_target(asker)] {
    return sections_relays(target);
  };
  questions.sign_in = [target = sections_target(asker)] {
    return sections_sign_in(target);
  };
  return questions;
}

asio::awaitable<base::Result<NetworkSectionsData>>
load_network_sections(NetworkSectionsQuestions questions) {
  using namespace base::awaitable_operators;
  auto rules_asked = questions.rules();
  auto settings_asked = questions.settings();
  auto keys_asked = questions.keys();
  auto relays_asked = questions.relays();
  auto sign_in_asked = questions.sign_in();
  // All five awaitables are joined in one await, and the bindings follow the order of the
  // operands. Reordering one side means reordering the other.
  auto [rules, settings, keys, relays, sign_in] =
      co_await (std::move(rules_asked) && std::move(settings_asked) && std::move(keys_asked) &&
                std::move(relays_asked) && std::move(sign_in_asked));
  // The required answers are checked in a fixed order, so if both rules and keys fail, the caller
  // gets the rules error.
  if (!rules) {
    co_return std::move(rules.error());
  }
  if (!settings) {
    co_return std::move(settings.error());
  }
  if (!keys) {
    co_return std::move(keys.error());
  }
  NetworkSectionsData data;
  data.keys = std::move(*keys);
  data.relays = value_or_text(std::move(relays));
  data.sign_in = value_or_text(std::move(sign_in));
  data.settings = std::move(*settings);
  data.signed_rules = rules->signed_rules;
  data.pq_only = rules->signed_rules && rules->pq_only;
  co_return data;
}

} // namespace quorvel::desktop
