// The Debian package that scripts/package.sh makes of this build, unpacked into a throw-away
// root (never installed into this machine's). Skipped when the build lacks one of the four
// programs or Debian's dpkg-deb is missing.

#include "quorvel/transport/testing/program.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace quorvel::net {
namespace {
namespace fs = std::filesystem;

int run(const std::vector<std::string>& words, const std::vector<std::string>& env = {},
        std::string* output = nullptr) {
  transport::testing::Program program(words, env);
  const int status = program.wait();
  program.out().wait_for_end();
  if (output != nullptr) {
    *output = program.out().text();
  }
  return status;
}

TEST(Package, CarriesTheProgramsAndTheMaintainerScripts) {
  const fs::path build = QUORVEL_BINARY_DIR;
  for (const fs::path& program :
       {build / "quorvel-desktop/quorvel", build / "quorveld/quorveld",
        build / "quorvel-network/quorvel_network", build / "quorvel-net/quorvel_net"}) {
    if (!fs::exists(program)) {
      GTEST_SKIP() << program << " is not built";
    }
  }
  if (!fs::exists("/usr/bin/dpkg-deb")) {
    GTEST_SKIP() << "dpkg-deb is not installed";
  }
  base::testing::TempFolder folder;
  const fs::path package = folder.path() / "quorvel.deb";
  ASSERT_EQ(run({QUORVEL_SOURCE_DIR "/scripts/package.sh", build.string(), package.string(),
                 "0.5.1", "315"},
                {"DPKG_DEB_COMPRESSOR_TYPE=none"}),
            0);
  std::string fields;
  ASSERT_EQ(run({"/usr/bin/dpkg-deb", "--field", package.string(), "Package", "Version", "Depends"},
                {}, &fields),
            0);
  // The app asks for administrator rights with pkexec, and opens folders with xdg-open.
  EXPECT_EQ(fields, "Package: quorvel\nVersion: 0.5.1+build315\nDepends: pkexec, xdg-utils\n");

  const fs::path root = folder.path() / "root";
  ASSERT_EQ(run({"/usr/bin/dpkg-deb", "--extract", package.string(), root.string()}), 0);
  for (std::string_view program : {"quorvel", "quorveld", "quorvel_network", "quorvel_net"}) {
    const fs::path path = root / "opt/quorvel" / program;
    EXPECT_TRUE(fs::is_regular_file(path)) << program;
    EXPECT_NE(fs::status(path).permissions() & fs::perms::owner_exec, fs::perms::none) << program;
  }
  const fs::path control = folder.path() / "control";
  ASSERT_EQ(run({"/usr/bin/dpkg-deb", "--control", package.string(), control.string()}), 0);
  EXPECT_TRUE(fs::exists(control / "preinst"));
  EXPECT_TRUE(fs::exists(control / "postinst"));
}

} // namespace
} // namespace quorvel::net
