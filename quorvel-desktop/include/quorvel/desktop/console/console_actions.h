#pragma once
// The background actions of the console on the network's website: each question to the control
// plane's console service runs once on the runtime and leaves one result for the window. None
// touches the app's state; `ConsoleLink` starts them and takes their results.
//
//     refresh   State                          the website's address and its open console
//     poll      Wishes                         the first waiting wish not taken before
//     open      State, then Open digest        a new link: address "/#" secret in hex
//     end       Close
//     no        AnswerWish No (then Close)     whether the console was ended too
//     yes       AnswerWish Yes, make_wish,     what was made, and whether the website heard it
//               AnswerWish Done or Failed

#include "quorvel/desktop/app_state/page_context.h"

#include "quorvel/mesh/versions/version_client.h"
#include "quorvel/mesh/website/website_console.h"
#include "quorvel/mesh/website/wish_making.h"
#include "quorvel/mesh/website/wish_plan.h"

#include "quorvel/proto/console_messages.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop::console {

inline constexpr std::string_view YES_NOT_TAKEN =
    "your network did not take the yes, so nothing was changed";
inline constexpr std::string_view THEN_THIS_FAILED = " Then this failed: ";

// The version clients of the control planes this app asked, kept from action to action so that
// their release lookups are reused.
struct VersionClients {
  std::mutex mu;
  // Guarded by mu.
  mesh::VersionClientCache cache;
};

// What describing and making a wish need beside the console: who asks, and this app's own
// update for the version answers about itself.
struct WishTools {
  RulesAskerMaker asker;
  std::shared_ptr<mesh::OwnUpdates> own;
  std::shared_ptr<VersionClients> versions;
};

// A new console link and the console the website reported as open just before it was made.
struct OpenedLink {
  std::optional<proto::OpenConsole> prior;
  std::string link;
};

// A wish with what it would change, as the admin is shown it.
struct DescribedWish {
  proto::AskedWish wish;
  mesh::WishPlan plan;
};

struct YesOutcome {
  mesh::WishOutcome outcome;
  // Why the website was not told how it went.
  std::optional<std::string> not_told;
};

// The website's address in its normal form, "/#" and the 32 bytes of `secret` in lower-case hex.
std::string console_link(std::string_view address, const proto::ConsoleKey& secret);

// The answer that tells the website how a yes went: `Done` with what was made; `Failed` with
// the problem, after what was made when something was ("{done} Then this failed: {problem}");
// the text cut to the 400 bytes the website takes.
proto::WishAnswer wish_outcome_answer(const mesh::WishOutcome& outcome);

boost::asio::awaitable<base::Result<mesh::ConsoleState>>
refresh_console_state(RulesAskerMaker asker);

// The first waiting wish whose id is not in `seen`; none when no other waits.
boost::asio::awaitable<base::Result<std::optional<proto::AskedWish>>>
poll_website_wish(RulesAskerMaker asker, std::vector<std::uint64_t> seen);

// Reads the state first, so that `prior` is the console the new link replaces; then a fresh
// secret from the system's random source, its digest registered, and the link built on
// `address` in its normal form (a refusal of it ends the action).
boost::asio::awaitable<base::Result<OpenedLink>> open_console_link(RulesAskerMaker asker,
                                                                   std::string address);

boost::asio::awaitable<base::Result<void>> end_website_console(RulesAskerMaker asker);

// `No` for the wish, then with `end` the console closed even when the no failed. With `end`:
// the close's failure, else the no's, else true; without: the no's failure, else false.
boost::asio::awaitable<base::Result<bool>> answer_wish_no(RulesAskerMaker asker, std::uint64_t wish,
                                                          bool end);

// The wish planned on the newest rules, with the versions of the computers it would update.
boost::asio::awaitable<base::Result<DescribedWish>> describe_wish(WishTools tools,
                                                                  proto::AskedWish wish);

// `Yes` (its failure fails the action in context `YES_NOT_TAKEN`, and nothing is made), then
// the wish made as `shown` showed it, then the outcome told to the website. A failure to make
// it is the outcome's problem, as a sentence; a failure to tell is `not_told`.
boost::asio::awaitable<base::Result<YesOutcome>>
answer_wish_yes(WishTools tools, proto::AskedWish wish, mesh::WishPlan shown);

} // namespace quorvel::desktop::console
