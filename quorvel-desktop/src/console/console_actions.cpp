#include "quorvel/desktop/console/console_actions.h"

#include "quorvel/desktop/kit/sentences.h"

#include "quorvel/mesh/website/console_address.h"
#include "quorvel/mesh/website/wish_description.h"

#include "quorvel/crypto/random.h"

#include "quorvel/base/hex.h"

#include <algorithm>
#include <utility>

namespace quorvel::desktop::console {
namespace asio = boost::asio;

namespace {

// The version client for the control plane that `asker` names, shared with earlier actions.
std::shared_ptr<const mesh::VersionClient> version_client_for(const WishTools& tools,
                                                              const mesh::RulesAsker& asker) {
  const std::lock_guard lock(tools.versions->mu);
  return mesh::get_version_client(tools.versions->cache, asker, tools.own);
}

} // namespace

std::string console_link(std::string_view address, const proto::ConsoleKey& secret) {
  std::string link(address);
  link += "/#";
  link += base::to_hex(secret);
  return link;
}

proto::WishAnswer wish_outcome_answer(const mesh::WishOutcome& outcome) {
  if (!outcome.failure) {
    return {proto::WishAnswer::Done{mesh::cut_answer_text(outcome.done)}};
  }
  if (outcome.done.empty()) {
    return {proto::WishAnswer::Failed{mesh::cut_answer_text(*outcome.failure)}};
  }
  return {proto::WishAnswer::Failed{
      mesh::cut_answer_text(outcome.done + std::string(THEN_THIS_FAILED) + *outcome.failure)}};
}

asio::awaitable<base::Result<mesh::ConsoleState>> refresh_console_state(RulesAskerMaker asker) {
  auto making_asker = asker();
  base::Result<mesh::RulesAsker> who = co_await std::move(making_asker);
  if (!who) {
    co_return std::move(who.error());
  }
  auto asking = mesh::ask_console_state(who->node, who->control);
  co_return co_await std::move(asking);
}

asio::awaitable<base::Result<std::optional<proto::AskedWish>>>
poll_website_wish(RulesAskerMaker asker, std::vector<std::uint64_t> seen) {
  auto making_asker = asker();
  base::Result<mesh::RulesAsker> who = co_await std::move(making_asker);
  if (!who) {
    co_return std::move(who.error());
  }
  auto asking = mesh::ask_waiting_wishes(who->node, who->control);
  base::Result<std::vector<proto::AskedWish>> waiting = co_await std::move(asking);
  if (!waiting) {
    co_return std::move(waiting.error());
  }
  for (proto::AskedWish& wish : *waiting) {
    if (std::find(seen.begin(), seen.end(), wish.id) == seen.end()) {
      co_return std::optional<proto::AskedWish>(std::move(wish));
    }
  }
  co_return std::optional<proto::AskedWish>();
}

asio::awaitable<base::Result<OpenedLink>> open_console_link(RulesAskerMaker asker,
                                                            std::string address) {
  auto making_asker = asker();
  base::Result<mesh::RulesAsker> who = co_await std::move(making_asker);
  if (!who) {
    co_return std::move(who.error());
  }
  auto reading = mesh::ask_console_state(who->node, who->control);
  base::Result<mesh::ConsoleState> before = co_await std::move(reading);
  if (!before) {
    co_return std::move(before.error());
  }
  proto::ConsoleKey secret{};
  crypto::random_bytes(secret);
  auto registering =
      mesh::register_console_link(who->node, who->control, proto::console_link_digest(secret));
  base::Result<void> registered = co_await std::move(registering);
  if (!registered) {
    co_return std::move(registered.error());
  }
  base::Result<std::string> site = mesh::parse_console_address(address);
  if (!site) {
    co_return std::move(site.error());
  }
  co_return OpenedLink{std::move(before->open), console_link(*site, secret)};
}

asio::awaitable<base::Result<void>> end_website_console(RulesAskerMaker asker) {
  auto making_asker = asker();
  base::Result<mesh::RulesAsker> who = co_await std::move(making_asker);
  if (!who) {
    co_return std::move(who.error());
  }
  auto closing = mesh::close_website_console(who->node, who->control);
  co_return co_await std::move(closing);
}

asio::awaitable<base::Result<bool>> answer_wish_no(RulesAskerMaker asker, std::uint64_t wish,
                                                   bool end) {
  auto making_asker = asker();
  base::Result<mesh::RulesAsker> who = co_await std::move(making_asker);
  if (!who) {
    co_return std::move(who.error());
  }
  auto answering =
      mesh::answer_console_wish(who->node, who->control, wish, {proto::WishAnswer::No{}});
  base::Result<void> said = co_await std::move(answering);
  if (!end) {
    if (!said) {
      co_return std::move(said.error());
    }
    co_return false;
  }
  // The console ends even when the no did not reach it: three noes mean no more wishes.
  auto closing = mesh::close_website_console(who->node, who->control);
  base::Result<void> closed = co_await std::move(closing);
  if (!closed) {
    co_return std::move(closed.error());
  }
  if (!said) {
    co_return std::move(said.error());
  }
  co_return true;
}

asio::awaitable<base::Result<DescribedWish>> describe_wish(WishTools tools, proto::AskedWish wish) {
  auto making_asker = tools.asker();
  base::Result<mesh::RulesAsker> who = co_await std::move(making_asker);
  if (!who) {
    co_return std::move(who.error());
  }
  std::shared_ptr<const mesh::VersionClient> client = version_client_for(tools, *who);
  auto describing =
      mesh::describe_website_wish(*who, wish, mesh::planned_updates_through(std::move(client)));
  mesh::WishPlan plan = co_await std::move(describing);
  co_return DescribedWish{std::move(wish), std::move(plan)};
}

asio::awaitable<base::Result<YesOutcome>> answer_wish_yes(WishTools tools, proto::AskedWish wish,
                                                          mesh::WishPlan shown) {
  auto making_asker = tools.asker();
  base::Result<mesh::RulesAsker> who = co_await std::move(making_asker);
  if (!who) {
    co_return std::move(who.error()).context("{}", YES_NOT_TAKEN);
  }
  auto saying_yes =
      mesh::answer_console_wish(who->node, who->control, wish.id, {proto::WishAnswer::Yes{}});
  base::Result<void> yes = co_await std::move(saying_yes);
  if (!yes) {
    co_return std::move(yes.error()).context("{}", YES_NOT_TAKEN);
  }
  std::shared_ptr<const mesh::VersionClient> client = version_client_for(tools, *who);
  mesh::WishSession session{
      .asker = *who,
      .limit = mesh::CONSOLE_QUESTION_LIMIT,
      .update_devices = mesh::update_devices_through(client),
      .set_update_channel = mesh::update_channel_on_control(*who, mesh::CONSOLE_QUESTION_LIMIT),
  };
  const std::uint64_t id = wish.id;
  auto making = mesh::make_wish(std::move(session), std::move(wish), std::move(shown));
  base::Result<mesh::WishOutcome> made = co_await std::move(making);
  YesOutcome outcome;
  if (made) {
    outcome.outcome = std::move(*made);
  } else {
    // Only the refusal's own words reach the website; its causes went to the log.
    outcome.outcome.failure = kit::make_sentence(made.error().message());
  }
  auto telling =
      mesh::answer_console_wish(who->node, who->control, id, wish_outcome_answer(outcome.outcome));
  if (base::Result<void> told = co_await std::move(telling); !told) {
    outcome.not_told = told.error().chain_text();
  }
  co_return outcome;
}

} // namespace quorvel::desktop::console
