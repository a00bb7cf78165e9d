#pragma once
// Signed rules saved in a state folder as a keeper writes them, for the tests of what the
// agent shows of them and does when they are forgotten: the network "office" of a given
// control plane, and a chain of two versions that admins' devices signed.

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"
#include "quorvel/mesh/rules/keeper/rules_log.h"
#include "quorvel/mesh/rules/rules_chain.h"
#include "quorvel/mesh/testing/rules_chain_builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace quorvel::agent::testing {

// Version 1 signed by the device "admin-1"; version 2, signed by it too, adds the device
// "admin-2" as an admin's and a recovery code.
inline mesh::testing::RulesChainBuilder two_admins_chain() {
  constexpr std::uint64_t T0 = 1'700'000'000'000;
  const mesh::testing::DeviceKeys first = mesh::testing::device_keys(1);
  const mesh::testing::DeviceKeys second = mesh::testing::device_keys(2);
  const std::vector<const mesh::testing::DeviceKeys*> one = {&first};
  const std::vector<const mesh::testing::DeviceKeys*> two = {&first, &second};
  mesh::testing::RulesChainBuilder chain;
  chain.add(mesh::testing::network_of(one, 1, true), first, T0);
  chain.add(mesh::testing::network_of(two, 1, true), first, T0 + 1,
            {.recovery = mesh::testing::device_keys(9).id()});
  return chain;
}

// Saves `state` as the log of the network "office" of the control plane `control`.
inline void save_keeper_state(const std::filesystem::path& folder, std::string_view control,
                              mesh::KeeperState state) {
  state.network_name = {'o', 'f', 'f', 'i', 'c', 'e'};
  const auto id = mesh::parse_endpoint_id(control);
  ASSERT_TRUE(id) << id.error().chain_text();
  ASSERT_TRUE(mesh::write_rules_log_file(folder, mesh::RULES_LOG_FILE_NAME,
                                         mesh::rules_log_record(*id, state)));
}

// Saves the verified rules of `chain`.
inline void save_chain(const std::filesystem::path& folder, std::string_view control,
                       const mesh::testing::RulesChainBuilder& chain) {
  auto known = mesh::check_first_rules_version(chain.state());
  ASSERT_TRUE(known) << known.error().chain_text();
  mesh::KeeperState held;
  held.known = std::make_shared<const mesh::Known>(std::move(*known));
  save_keeper_state(folder, control, std::move(held));
}

} // namespace quorvel::agent::testing
