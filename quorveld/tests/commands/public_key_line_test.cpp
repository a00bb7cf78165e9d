// A public key line reduced to its type and key, and the lines that are refused.

#include "quorvel/agent/commands/public_key_line.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::agent {
namespace {

const std::string KEY = "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";

TEST(PublicKeyLine, KeepsTheTypeAndTheKeyAndDropsTheComment) {
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {"ssh-ed25519 " + KEY + " root@machine\n", "ssh-ed25519 " + KEY},
      {"  ecdsa-sha2-nistp256\t" + KEY + "  ", "ecdsa-sha2-nistp256 " + KEY},
      {"sk-ssh-ed25519@openssh.com " + KEY, "sk-ssh-ed25519@openssh.com " + KEY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    base::Result<std::string> parsed = parse_public_key_line(c.line);
    ASSERT_TRUE(parsed) << parsed.error().chain_text();
    EXPECT_EQ(*parsed, c.want);
  }
}

TEST(PublicKeyLine, RefusesWhatIsNoSingleKey) {
  for (const std::string& line :
       {"ssh-ed25519 " + KEY + "\nssh-rsa " + KEY, "Ssh-ed25519 " + KEY,
        std::string("ssh-ed25519 AAAAshort"),
        "ssh-ed25519 " + KEY.substr(0, 20) + "!" + KEY.substr(20), std::string("ssh-ed25519"),
        "ssh-ed25519 " + std::string(5000, 'A'), std::string()}) {
    SCOPED_TRACE(line.substr(0, 40));
    base::Result<std::string> parsed = parse_public_key_line(line);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().is(base::ErrorKind::InvalidData));
  }
}

} // namespace
} // namespace quorvel::agent
