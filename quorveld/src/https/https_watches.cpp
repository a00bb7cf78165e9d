#include "quorvel/agent/https/https_watches.h"

#include "quorvel/agent/https/network_authorities.h"

#include "quorvel/base/runtime.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

HttpsTrust trust_choice_of(const std::optional<fs::path>& state_folder) {
  return state_folder && https_trust_choice_exists(*state_folder) ? HttpsTrust::On
                                                                  : HttpsTrust::Off;
}

asio::awaitable<base::Result<void>> follow_trust_choice(std::shared_ptr<TrustChoiceWatch> watch,
                                                        std::optional<fs::path> state_folder,
                                                        base::Clock& clock,
                                                        asio::any_io_executor blocking) {
  for (;;) {
    if (auto waited = co_await clock.wait_for(TRUST_CHOICE_INTERVAL); !waited) {
      co_return waited;
    }
    auto read = [state_folder] {
      return trust_choice_of(state_folder);
    };
    const HttpsTrust now = co_await base::run_blocking(blocking, std::move(read));
    if (now != watch->current().value) {
      watch->set(now);
    }
  }
}

asio::awaitable<base::Result<void>>
follow_authorities(std::shared_ptr<AuthoritiesWatch> watch,
                   std::shared_ptr<mesh::RulesKeeper> keeper,
                   std::shared_ptr<const TrustChoiceWatch> trust_choice,
                   base::BroadcastReceiver<std::uint64_t> changes) {
  using namespace asio::experimental::awaitable_operators;
  std::uint64_t seen_choice = trust_choice ? trust_choice->current().version : 0;
  for (;;) {
    // First, and after each change: a change before the subscription is caught up this way.
    const std::shared_ptr<const mesh::Known> known = keeper->known();
    std::vector<base::Bytes> now = https_authorities_in_force(known.get(), trust_choice.get());
    if (now != watch->current().value) {
      watch->set(std::move(now));
    }
    if (trust_choice) {
      auto rules_changed = changes.next();
      auto choice_changed = trust_choice->changed_since(seen_choice);
      auto woken = co_await (std::move(rules_changed) || std::move(choice_changed));
      if (woken.index() == 0) {
        if (auto& changed = std::get<0>(woken); !changed) {
          co_return changed.error().kind() == base::ErrorKind::Cancelled
              ? base::Result<void>(std::move(changed.error()))
              : base::ok();
        }
      } else {
        auto& changed = std::get<1>(woken);
        if (!changed) {
          co_return std::move(changed.error());
        }
        seen_choice = changed->version;
      }
    } else if (auto changed = co_await changes.next(); !changed) {
      co_return changed.error().kind() == base::ErrorKind::Cancelled
          ? base::Result<void>(std::move(changed.error()))
          : base::ok();
    }
  }
}

} // namespace

std::vector<base::Bytes> https_authorities_in_force(const mesh::Known* known,
                                                    const TrustChoiceWatch* trust_choice) {
  std::vector<base::Bytes> authorities;
  if (known == nullptr || (trust_choice && trust_choice->current().value == HttpsTrust::Off)) {
    return authorities;
  }
  for (const proto::Authority* authority : list_network_https_authorities(known->document)) {
    authorities.push_back(authority->cert);
  }
  return authorities;
}

Watching<TrustChoiceWatch> watch_https_trust_choice(std::optional<fs::path> state_folder,
                                                    base::Clock& clock,
                                                    asio::any_io_executor blocking) {
  auto watch = std::make_shared<TrustChoiceWatch>(trust_choice_of(state_folder));
  auto task = follow_trust_choice(watch, std::move(state_folder), clock, std::move(blocking));
  return {std::move(watch), std::move(task)};
}

Watching<AuthoritiesWatch>
watch_network_https_authorities(std::shared_ptr<mesh::RulesKeeper> keeper,
                                std::shared_ptr<const TrustChoiceWatch> trust_choice) {
  const std::shared_ptr<const mesh::Known> known = keeper->known();
  auto watch = std::make_shared<AuthoritiesWatch>(
      https_authorities_in_force(known.get(), trust_choice.get()));
  auto task = [](std::shared_ptr<AuthoritiesWatch> watch, std::shared_ptr<mesh::RulesKeeper> keeper,
                 std::shared_ptr<const TrustChoiceWatch> trust_choice)
      -> asio::awaitable<base::Result<void>> {
    auto changes = keeper->subscribe(co_await asio::this_coro::executor);
    co_return co_await follow_authorities(std::move(watch), std::move(keeper),
                                          std::move(trust_choice), std::move(changes));
  };
  return {watch, task(watch, std::move(keeper), std::move(trust_choice))};
}

} // namespace quorvel::agent
