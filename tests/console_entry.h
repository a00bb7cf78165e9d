#pragma once
// How a website enters an admin's console in the tests: the admin's app registers a fresh
// one-time link, and the website enters with it.

#include "quorvel/proto/console_messages.h"

#include "quorvel/crypto/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::control::e2e {

// One question of the app or the website; none when it failed.
using ConsoleAsk = std::function<std::optional<proto::ConsoleReply>(proto::ConsoleRequest)>;

// The session that the website got, entering from `from`; none when the app could not
// register the link or the website could not enter (the test has failed then).
inline std::optional<proto::ConsoleKey> enter_console(const ConsoleAsk& app, const ConsoleAsk& site,
                                                      std::string_view from) {
  using proto::ConsoleReply;
  using proto::ConsoleRequest;
  proto::ConsoleKey link{};
  crypto::random_bytes(link);
  const std::optional<ConsoleReply> opened =
      app({ConsoleRequest::Open{proto::console_link_digest(link)}});
  if (!opened || !std::holds_alternative<ConsoleReply::Done>(opened->value)) {
    ADD_FAILURE() << "the app could not register the console's link";
    return std::nullopt;
  }
  const std::optional<ConsoleReply> entered =
      site({ConsoleRequest::Enter{link, std::vector<std::uint8_t>(from.begin(), from.end())}});
  if (!entered || !std::holds_alternative<ConsoleReply::Entered>(entered->value)) {
    ADD_FAILURE() << "the website could not enter the console";
    return std::nullopt;
  }
  return std::get<ConsoleReply::Entered>(entered->value).session;
}

} // namespace quorvel::control::e2e
