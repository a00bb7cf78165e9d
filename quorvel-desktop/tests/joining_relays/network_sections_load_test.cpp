/*
 * Runs load_network_sections on five made-up questions and checks when they are asked, which
 * failures end the load and what arrives in NetworkSectionsData. Each question writes to a shared
 * log when it is asked and again when it answers, with a timer in between, so the order of the log
 * shows whether the questions overlap. load() ties this together: questions_of turns Failures and
 * Answers into questions, and a fresh io_context runs the load.
 */
#include "quorvel/desktop/joining_relays/network_sections_load.h"

#include "quorvel/transport/testing/run.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::desktop::network_sections_load_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Which questions fail, and with which text.
struct Failures {
  // The cases below fill these by position, so a change of their order changes what the cases
  // mean.
  std::optional<std::string> rules;
  std::optional<std::string> settings;
  std::optional<std::string> keys;
  std::optional<std::string> relays;
  std::optional<std::string> sign_in;
};

// The wait between the two log lines hands the thread back, so questions that are asked together
// have all logged "asked" before the first logs "answered". The arguments are taken by value
// because the coroutine still needs them after the wait.
template <class T>
asio::awaitable<base::Result<T>> answered(std::shared_ptr<std::vector<std::string>> log,
                                          std::string name, std::optional<std::string> failure,
                                          T value) {
  log->push_back("asked " + name);
  asio::steady_timer wait(co_await asio::this_coro::executor, 20ms);
  co_await wait.async_wait(asio::use_awaitable);
  log->push_back("answered " + name);
  // Checked after the second log line, so a failing question leaves two lines like the others.
  if (failure) {
    co_return base::Error(*failure);
  }
  co_return value;
}

// Nothing is logged until the returned function is called. The lambda is no coroutine itself: it
// hands copies of its captures to answered(), which then does not depend on the lambda staying
// alive.
template <class T>
SectionsQuestion<T> answer_after(std::shared_ptr<std::vector<std::string>> log, std::string name,
                                 std::optional<std::string> failure, T value) {
  return [log, name, failure, value]() -> asio::awaitable<base::Result<T>> {
    return answered(log, name, failure, value);
  };
}

proto::JoinKeyInfo key_named(std::string id) {
  proto::JoinKeyInfo key;
  key.id = std::move(id);
  return key;
}

// The answers have content by default, so one that got lost on the way would differ from what the
// tests expect.
struct Answers {
  SectionsRules rules{true, true};
  mesh::NetworkSettings settings{.approve_devices = true, .max_device_age_secs = 86400};
  std::vector<proto::JoinKeyInfo> keys{key_named("k1")};
  proto::NetworkRelays relays{{"https://relay.example:443#secret"}, true, {}};
  CompanySignIn sign_in{proto::SsoSettings{.issuer = "https://login.example"}, "qvs1"};
};

NetworkSectionsQuestions questions_of(std::shared_ptr<std::vector<std::string>> log,
                                      const Failures& failures, const Answers& answers = {}) {
  return NetworkSectionsQuestions{
      answer_after(log, "rules", failures.rules, answers.rules),
      answer_after(log, "settings", failures.settings, answers.settings),
      answer_after(log, "keys", failures.keys, answers.keys),
      answer_after(log, "relays", failures.relays, answers.relays),
      answer_after(log, "sign-in", failures.sign_in, answers.sign_in),
  };
}

base::Result<NetworkSectionsData> load(const Failures& failures, const Answers& answers = {},
                                       std::shared_ptr<std::vector<std::string>> log = nullptr) {
  // answered() writes to the log without checking for null, so there has to be one even when the
  // caller does not read it.
  if (!log) {
    log = std::make_shared<std::vector<std::string>>();
  }
  asio::io_context io;
  return *transport::testing::run(io, load_network_sections(questions_of(log, failures, answers)));
}

// Five questions with two lines each make ten. Asked one after the other, they would log "asked",
// "answered", "asked" and so on, and the check would fail at index 1. The order within each half
// is left open.
TEST(NetworkSectionsLoad, AsksAllFiveQuestionsBeforeAnyAnswerComes) {
  auto log = std::make_shared<std::vector<std::string>>();
  // A failure of the first question does not keep the others from being asked.
  ASSERT_FALSE(load(Failures{.rules = "down"}, {}, log));
  ASSERT_EQ(log->size(), 10u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE((*log)[i].starts_with("asked ")) << (*log)[i];
  }
  for (std::size_t i = 5; i < 10; ++i) {
    EXPECT_TRUE((*log)[i].starts_with("answered ")) << (*log)[i];
  }
}

// Of several failures the load reports one, looking at the rules first, then the settings, then
// the keys. Failing relays or sign-in let the load succeed.
TEST(NetworkSectionsLoad, OnlyTheRulesTheSettingsAndTheKeysFailTheLoadInThatOrder) {
  struct Case {
    const char* what;
    Failures failures;
    std::optional<std::string> failed_with;
  };
  const std::vector<Case> cases = {
      {"all fail", {"no rules", "no settings", "no keys", "no relays", "no sign-in"}, "no rules"},
      {"rules and settings", {"no rules", "no settings", {}, {}, {}}, "no rules"},
      {"settings and keys", {{}, "no settings", "no keys", {}, {}}, "no settings"},
      {"keys alone", {{}, {}, "no keys", {}, {}}, "no keys"},
      {"relays and sign-in", {{}, {}, {}, "no relays", "no sign-in"}, std::nullopt},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    base::Result<NetworkSectionsData> loaded = load(one.failures);
    if (one.failed_with) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().chain_text(), *one.failed_with);
    } else {
      ASSERT_TRUE(loaded) << loaded.error().chain_text();
      // The failure's text takes the place of the value in the variant, and the keys arrive as
      // usual.
      EXPECT_EQ(loaded->relays, (std::variant<proto::NetworkRelays, std::string>("no relays")));
      EXPECT_EQ(loaded->sign_in, (std::variant<CompanySignIn, std::string>("no sign-in")));
      EXPECT_EQ(loaded->keys, std::vector<proto::JoinKeyInfo>{key_named("k1")});
    }
  }
}

TEST(NetworkSectionsLoad, CarriesEveryAnswerAndPostQuantumOnlyOnlyWithSignedRules) {
  struct Case {
    // Signed comes first, then post-quantum only.
    SectionsRules rules;
    bool signed_rules;
    bool pq_only;
  };
  const std::vector<Case> cases = {
      {{true, true}, true, true},
      {{true, false}, true, false},
      {{false, false}, false, false},
      // A question that says "post-quantum only" of rules that are not signed is not believed.
      {{false, true}, false, false},
  };
  for (const Case& one : cases) {
    Answers answers;
    // Only the rules differ from case to case, so the other answers must come through the same
    // whatever the rules say.
    answers.rules = one.rules;
    base::Result<NetworkSectionsData> loaded = load({}, answers);
    ASSERT_TRUE(loaded) << loaded.error().chain_text();
    EXPECT_EQ(loaded->signed_rules, one.signed_rules);
    EXPECT_EQ(loaded->pq_only, one.pq_only);
    EXPECT_EQ(loaded->settings, answers.settings);
    EXPECT_EQ(loaded->relays, (std::variant<proto::NetworkRelays, std::string>(answers.relays)));
    EXPECT_EQ(loaded->sign_in, (std::variant<CompanySignIn, std::string>(answers.sign_in)));
  }
}

} // namespace
} // namespace quorvel::desktop::network_sections_load_test
