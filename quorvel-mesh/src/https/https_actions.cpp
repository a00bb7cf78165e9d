/*
 * Runs one HTTPS action of a session and turns its outcome into a text or an error. A visitor
 * picks the coroutine that fits the action's variant, and a shared wrapper awaits it and answers
 * with a fixed text on success. Turning HTTPS on or off, like serving or stopping a front, goes
 * through a change of the signed rules. Starting over runs its steps strictly in order and ends at
 * the first failure.
 */
#include "quorvel/mesh/https/https_actions.h"

#include "quorvel/mesh/https/authority_keeper.h"
#include "quorvel/mesh/https/served_fronts.h"
#include "quorvel/mesh/https/signing_pass.h"
#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/client/signed_change.h"
#include "quorvel/mesh/rules/draft/rules_draft.h"

#include "quorvel/base/overloaded.h"

#include <utility>

namespace quorvel::mesh {

namespace asio = boost::asio;

namespace {

// The text of an action that succeeded, or its failure.
template <class T>
asio::awaitable<base::Result<std::string>> https_text_after(asio::awaitable<base::Result<T>> action,
                                                            std::string_view text) {
  // The value inside a success is dropped, so one wrapper serves actions with different result
  // types.
  base::Result<T> done = co_await std::move(action);
  if (!done) {
    co_return std::move(done.error());
  }
  co_return std::string(text);
}

} // namespace

asio::awaitable<base::Result<void>> set_https_on(RulesAsker asker, bool on,
                                                 base::Clock::duration limit) {
  std::function<base::Result<bool>(RulesDraft&)> turn = [on](RulesDraft& draft) {
    Https& https = draft.document.https;
    https.on = on;
    // `known` can only go from false to true here. Turning HTTPS on sets it, and turning it off
    // later leaves `on` false and `known` true.
    https.known = https.known || on;
    return base::Result<bool>(true);
  };
  auto changing = run_change_of_signed_part<bool>(std::move(asker), limit, std::move(turn),
                                                  HTTPS_NEEDS_SIGNED_RULES);
  base::Result<bool> changed = co_await std::move(changing);
  if (!changed) {
    co_return std::move(changed.error());
  }
  co_return base::ok();
}

asio::awaitable<base::Result<void>> start_https_over(RulesAsker asker, HttpsAsker ask_https,
                                                     std::filesystem::path state_folder,
                                                     base::Clock::duration limit) {
  // `asker` is moved only into the last step, because every step needs it. Each step also gets the
  // full `limit`, not what the earlier steps left of it.
  auto bringing = ensure_rules_current(asker, limit);
  base::Result<std::shared_ptr<const Known>> current = co_await std::move(bringing);
  if (!current) {
    co_return std::move(current.error());
  }
  auto making = ensure_https_authority(asker, state_folder, true, limit);
  base::Result<std::optional<HttpsAuthority>> made = co_await std::move(making);
  if (!made) {
    co_return std::move(made.error());
  }
  // An empty optional is a success without an authority. It becomes an error here, so that signing
  // never starts without one.
  if (!*made) {
    co_return base::Error(std::string(HTTPS_OFF_IN_NETWORK), base::ErrorKind::Unsupported);
  }
  auto signing = sign_machine_certificates(std::move(asker), std::move(ask_https),
                                           std::move(state_folder), limit);
  base::Result<SigningOutcome> signed_now = co_await std::move(signing);
  if (!signed_now) {
    co_return std::move(signed_now.error());
  }
  co_return base::ok();
}

// Only one branch runs, so each may move what it needs out of the session and the action. The
// lambdas are plain functions that build an awaitable and return it; their captures by reference
// are used up by then, and the work itself starts when the result of the visit is awaited.
asio::awaitable<base::Result<std::string>> run_https_action(HttpsSession session,
                                                            HttpsAction action) {
  using A = HttpsAction;
  const auto limit = HTTPS_ACTION_LIMIT;
  // Awaited here, so that the session, whose `trust_here` may hold what its task uses, outlives
  // the task.
  co_return co_await std::visit(
      base::Overloaded{
          [&](A::On& a) {
            return https_text_after(set_https_on(std::move(session.asker), a.on, limit),
                                    a.on ? HTTPS_TURNED_ON_TEXT : HTTPS_TURNED_OFF_TEXT);
          },
          [&](A::StartOver&) {
            return https_text_after(start_https_over(std::move(session.asker),
                                                     std::move(session.ask_https),
                                                     std::move(session.state_folder), limit),
                                    HTTPS_STARTED_OVER_TEXT);
          },
          [&](A::TrustHere& a) {
            return https_text_after(session.trust_here(a.on),
                                    a.on ? HTTPS_TRUSTED_HERE_TEXT : HTTPS_NOT_TRUSTED_HERE_TEXT);
          },
          [&](A::Serve& a) {
            return https_text_after(serve_front_on_machine(std::move(session.asker),
                                                           std::move(a.machine), std::move(a.front),
                                                           limit),
                                    FRONT_SAVED_TEXT);
          },
          [&](A::Stop& a) {
            return https_text_after(stop_front_on_machine(std::move(session.asker),
                                                          std::move(a.machine), std::move(a.name),
                                                          limit),
                                    FRONT_STOPPED_TEXT);
          },
      },
      action.value);
}

} // namespace quorvel::mesh
