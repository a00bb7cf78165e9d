#pragma once
// What the Joining and Relays tabs show, gathered in one background load: the network's
// settings, its join keys, its relays, whether its rules are signed and route post-quantum-only,
// and its company sign-in. The five questions are asked at once and the load waits for all of
// them; only the rules, the settings and the keys are needed for the tabs at all, so only their
// failure fails the load, in that order. The relays and the sign-in keep their own failure's text
// for their card. The questions are handed in, so that tests answer them.

#include "quorvel/mesh/control_client/admin_requests.h"
#include "quorvel/mesh/rules/client/rules_sync.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::desktop {

// How long each question of the load and of the tabs' changes may take.
inline constexpr std::chrono::seconds NETWORK_SECTIONS_LIMIT{20};

// The company sign-in as the control plane tells it: its settings (none while it is not set up)
// and the ticket that people open to sign in.
struct CompanySignIn {
  std::optional<proto::SsoSettings> settings;
  std::optional<std::string> ticket;

  friend bool operator==(const CompanySignIn&, const CompanySignIn&) = default;
};

// What the rules question says for the tabs.
struct SectionsRules {
  bool signed_rules = false;
  // The signed rules have a post-quantum section that routes through the network's own relays.
  bool pq_only = false;

  friend bool operator==(const SectionsRules&, const SectionsRules&) = default;
};

struct NetworkSectionsData {
  std::vector<proto::JoinKeyInfo> keys;
  // The answer, or the text of the question's failure.
  std::variant<proto::NetworkRelays, std::string> relays;
  std::variant<CompanySignIn, std::string> sign_in;
  mesh::NetworkSettings settings;
  bool signed_rules = false;
  bool pq_only = false;

  friend bool operator==(const NetworkSectionsData&, const NetworkSectionsData&) = default;
};

template <class T>
using SectionsQuestion = std::function<boost::asio::awaitable<base::Result<T>>()>;

struct NetworkSectionsQuestions {
  SectionsQuestion<SectionsRules> rules;
  SectionsQuestion<mesh::NetworkSettings> settings;
  SectionsQuestion<std::vector<proto::JoinKeyInfo>> keys;
  SectionsQuestion<proto::NetworkRelays> relays;
  SectionsQuestion<CompanySignIn> sign_in;
};

// The questions put to the control plane and the rules through `asker`, each bounded by
// NETWORK_SECTIONS_LIMIT: the rules brought current, the settings by a change that changes
// nothing, the keys from this admin's draft or the control plane (`list_join_keys_for_view`),
// `Relays` and `Sso`.
NetworkSectionsQuestions network_sections_questions(mesh::RulesAsker asker);

// One load: the five questions at once; fails with the rules', else the settings', else the
// keys' failure.
boost::asio::awaitable<base::Result<NetworkSectionsData>>
load_network_sections(NetworkSectionsQuestions questions);

} // namespace quorvel::desktop
