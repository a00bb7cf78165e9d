/*
 * Checks when signed rules hang on one computer. Signers are matched by id to the listed devices
 * and counted by computer rather than by key, so two signers on one computer count once, while a
 * recovery key makes the answer false even then.
 */
#include "quorvel/mesh/computers/admin_computers.h"

#include "quorvel/mesh/rules/check_code.h"

#include "../rules_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::mesh {
namespace {

using testing::id_of;

TEST(OneComputer, CountsTheComputersOfTheSigners) {
  const auto device = [](std::uint8_t id, std::string host) {
    proto::Device d;
    d.id = id_of(id);
    d.info.hostname = std::move(host);
    return d;
  };
  const auto known_of = [](std::vector<EndpointId> signers, std::optional<EndpointId> recovery) {
    Known known;
    known.headers.push_back({{1, {}, {}, std::move(signers), recovery, 0}, {}, {}});
    return known;
  };
  struct Case {
    std::string name;
    Known known;
    std::vector<proto::Device> devices;
    bool hangs;
  };
  // In the last case signer 2 is not listed and so counts under its check code. Device 1 has
  // exactly that text as its host name, both signers fall under one name, and the answer is true
  // where the case before it gives false.
  const std::vector<Case> cases = {
      {"the app and the command line of one computer",
       known_of({id_of(1), id_of(2)}, std::nullopt),
       {device(1, "x"), device(2, "x-cli")},
       true},
      {"with a recovery key",
       known_of({id_of(1), id_of(2)}, id_of(9)),
       {device(1, "x"), device(2, "x-cli")},
       false},
      {"two computers",
       known_of({id_of(1), id_of(2)}, std::nullopt),
       {device(1, "x"), device(2, "y")},
       false},
      {"one signer", known_of({id_of(1)}, std::nullopt), {device(1, "x")}, true},
      // Not listed: a computer of its own, under its check code.
      {"a signer the app does not list",
       known_of({id_of(1), id_of(2)}, std::nullopt),
       {device(1, "x")},
       false},
      {"a host named as another signer's check code",
       known_of({id_of(1), id_of(2)}, std::nullopt),
       {device(1, format_check_code(id_of(2).bytes()))},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rules_hang_on_one_computer(c.known, c.devices), c.hangs);
  }
}

} // namespace
} // namespace quorvel::mesh
