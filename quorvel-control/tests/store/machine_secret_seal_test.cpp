/*
 * Seals a secret with a key held in a folder and checks that only that key opens it again, also
 * after the folder is opened a second time. Another key and damaged input must both end in the
 * same kind of error.
 */
#include "quorvel/control/store/machine_secret_seal.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::control {
namespace {

TEST(MachineSecretSeal, OnlyThisMachinesKeyOpensWhatItSealed) {
  base::testing::TempFolder temp;
  // The folder does not exist yet, so this call has to create the key; the second call on it
  // further down finds that key.
  auto seal = MachineSecretSeal::open_key(temp.path() / "keys");
  ASSERT_TRUE(seal) << seal.error().message();
  const std::string secret = "client secret of the sign-in provider";

  auto first = seal->seal(secret);
  auto second = seal->seal(secret);
  ASSERT_TRUE(first && second);
  // A fresh nonce each time, and the secret nowhere in the clear.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(std::string(first->begin(), first->end()).find("client secret"), std::string::npos);
  EXPECT_EQ(*seal->open(*first), secret);

  // The same key folder opened again, as after a restart, still opens it.
  auto restarted = MachineSecretSeal::open_key(temp.path() / "keys");
  ASSERT_TRUE(restarted);
  EXPECT_EQ(*restarted->open(*second), secret);

  auto other_machine = MachineSecretSeal::open_key(temp.path() / "other");
  ASSERT_TRUE(other_machine);
  base::Bytes changed = *first;
  // Flipping one bit always changes the byte, whatever the random output was.
  changed.back() ^= 1;
  const base::Bytes cut(first->begin(), first->begin() + 11);
  // Input too short to be a sealed form counts as invalid data like the others.
  for (const auto& [what, result] : {std::pair{"another key", other_machine->open(*first)},
                                     std::pair{"a changed byte", seal->open(changed)},
                                     std::pair{"a cut form", seal->open(cut)}}) {
    ASSERT_FALSE(result) << what;
    EXPECT_TRUE(result.error().is(base::ErrorKind::InvalidData)) << what;
  }
}

} // namespace
} // namespace quorvel::control
