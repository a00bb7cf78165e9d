#pragma once
// Each press of the HTTPS section of an admin's network settings as one `HttpsAction`, run to
// its end and answered with the text of the section's result line:
//
//     On          signed change: `https.on`, and `known` once it was ever on
//     StartOver   rules current --> ensure_https_authority(force) --> one signing pass now
//     TrustHere   the session's `trust_here` (the desktop asks its network service)
//     Serve       serve_front_on_machine
//     Stop        stop_front_on_machine ("Stopped" whether or not something went)
//
// A draft that equals the current version hands nothing in and still succeeds. A failure is
// given as it is; nothing is kept between calls.

#include "quorvel/mesh/https/https_ask_check.h"
#include "quorvel/mesh/rules/client/rules_sync.h"

#include "quorvel/proto/https_messages.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::mesh {

inline constexpr std::chrono::seconds HTTPS_ACTION_LIMIT{20};

inline constexpr std::string_view HTTPS_TURNED_OFF_TEXT = "HTTPS is off";
inline constexpr std::string_view HTTPS_TURNED_ON_TEXT =
    "HTTPS is on: machines get certificates within minutes";
inline constexpr std::string_view HTTPS_STARTED_OVER_TEXT =
    "This device has a new authority; machines get new certificates within minutes";
inline constexpr std::string_view HTTPS_TRUSTED_HERE_TEXT =
    "This computer trusts the network\u2019s authorities for HTTPS";
inline constexpr std::string_view HTTPS_NOT_TRUSTED_HERE_TEXT = "Not trusted any more";
inline constexpr std::string_view FRONT_SAVED_TEXT =
    "Saved: the machine serves it once its administrator lets admins choose";
inline constexpr std::string_view FRONT_STOPPED_TEXT = "Stopped";
inline constexpr std::string_view HTTPS_OFF_IN_NETWORK = "HTTPS is off in this network";

// One press of the HTTPS section.
struct HttpsAction {
  struct On {
    bool on = false;
    friend bool operator==(const On&, const On&) = default;
  };
  struct StartOver {
    friend bool operator==(const StartOver&, const StartOver&) = default;
  };
  struct TrustHere {
    bool on = false;
    friend bool operator==(const TrustHere&, const TrustHere&) = default;
  };
  // `machine` is the machine's device name.
  struct Serve {
    std::string machine;
    proto::Front front;
    friend bool operator==(const Serve&, const Serve&) = default;
  };
  // `name` absent: what the machine serves under its own name.
  struct Stop {
    std::string machine;
    std::optional<std::string> name;
    friend bool operator==(const Stop&, const Stop&) = default;
  };

  std::variant<On, StartOver, TrustHere, Serve, Stop> value;

  friend bool operator==(const HttpsAction&, const HttpsAction&) = default;
};

// Trusts the network's authorities on this computer (`on`) or no longer.
using TrustHttpsHere = std::function<boost::asio::awaitable<base::Result<void>>(bool on)>;

// What the actions need of the app's network session.
struct HttpsSession {
  RulesAsker asker;
  HttpsAsker ask_https;
  // Where this device keeps its authority's key.
  std::filesystem::path state_folder;
  TrustHttpsHere trust_here;
};

// Runs `action` with HTTPS_ACTION_LIMIT and gives its text. Fails as its operation does.
boost::asio::awaitable<base::Result<std::string>> run_https_action(HttpsSession session,
                                                                   HttpsAction action);

// Turns HTTPS on or off for the network in the signed rules. Fails with
// HTTPS_NEEDS_SIGNED_RULES and as the signed change does.
boost::asio::awaitable<base::Result<void>> set_https_on(RulesAsker asker, bool on,
                                                        base::Clock::duration limit);

// Brings the rules current, makes this device a new authority in place of its old one and runs
// one signing pass with it. Fails as bringing the rules current does, with HTTPS_OFF_IN_NETWORK
// (nothing made) while HTTPS is off, and as `ensure_https_authority` and the pass do.
boost::asio::awaitable<base::Result<void>> start_https_over(RulesAsker asker, HttpsAsker ask_https,
                                                            std::filesystem::path state_folder,
                                                            base::Clock::duration limit);

} // namespace quorvel::mesh
