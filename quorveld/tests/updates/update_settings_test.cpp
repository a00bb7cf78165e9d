/*
 * Builds the settings of an update pass from a temporary folder and a build description, and
 * checks what a pass makes of them. The first group feeds program paths and install folders to
 * `installed_copy_kind`, whose answer ends up as `install_kind` in the settings. The later tests
 * call `prepare_update_settings` with a made-up build and with the real one. The last test fills
 * the settings by hand and passes them to `start_update_status`, which has to replace an older
 * status and clear the updates folder.
 */
#include "quorvel/agent/updates/update_settings.h"

#include "quorvel/sys/install_folders.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;

TEST(UpdateSettings, ACopyCountsAsInstalledOnlyUnderAnInstallFolderByWholeComponents) {
  base::testing::TempFolder folder;
  const fs::path opt = folder.path() / "opt" / "quorvel";
  fs::create_directories(opt);
  // Another name of the same folder, as an install folder may be given.
  fs::create_directory_symlink(opt, folder.path() / "linked");
  // `canonical` resolves links in the temporary path itself, while the folders in the cases stay
  // unresolved. The case with "linked" therefore matches only if the folder is resolved before it
  // is compared.
  const fs::path program = fs::canonical(opt) / "quorveld";

  struct Case {
    const char* name;
    fs::path program;
    std::vector<fs::path> folders;
    bool installed;
  };
  const Case cases[] = {
      {"directly in the folder", program, {opt}, true},
      {"with a trailing separator", program, {opt.string() + "/"}, true},
      {"below it", opt / "bin" / "quorveld", {opt}, true},
      {"through a link to the folder", program, {folder.path() / "linked"}, true},
      {"a name that only begins alike",
       folder.path() / "opt" / "quorvel-old" / "quorveld",
       {opt},
       false},
      {"elsewhere", folder.path() / "home" / "quorveld", {"/usr/bin", opt}, false},
      {"no install folder", program, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto kind = installed_copy_kind(c.program, c.folders);
    // A fatal check, because the fields below may be read only when the copy counts as installed.
    ASSERT_EQ(kind.has_value(), c.installed);
    if (kind) {
      EXPECT_EQ(kind->target, sys::INSTALL_TARGET);
      EXPECT_EQ(kind->installer, sys::INSTALLER_FILE_NAME);
    }
  }
}

TEST(UpdateSettings, APassTakesTheBuildsKeyAndNumberAndFindsNoInstallerWithoutAProgramPath) {
  base::testing::TempFolder folder;
  // The `nullopt` stands where the program path would be and the folder list is empty, so there is
  // nothing to match and `install_kind` has to stay empty.
  const UpdateBuild build{proto::built_in_release_key(), 314, std::nullopt, {}, nullptr};
  const UpdateSettings settings = prepare_update_settings(folder.path(), build);
  EXPECT_EQ(settings.updates, folder.path() / UPDATES_FOLDER);
  EXPECT_EQ(settings.release_key, proto::built_in_release_key());
  EXPECT_EQ(settings.build, 314u);
  EXPECT_FALSE(settings.install_kind);
  // Preparing only computes the path; it must not create the folder.
  EXPECT_FALSE(fs::exists(settings.updates));
}

TEST(UpdateSettings, ThisBuildChecksReleasesWithTheOneBuiltInKey) {
  const UpdateBuild build = this_build();
  EXPECT_EQ(build.release_key, proto::built_in_release_key());
  base::testing::TempFolder folder;
  // The test program runs from the build tree, where no installer put it.
  EXPECT_FALSE(prepare_update_settings(folder.path(), build).install_kind);
  // The serving pass hands off to the update helper.
  EXPECT_FALSE(build.install);
}

TEST(UpdateSettings, APassStartsWithTheStatusThatSaysWhyNoUpdateIsPossible) {
  const InstallKind installed{std::string(sys::INSTALL_TARGET),
                              std::string(sys::INSTALLER_FILE_NAME)};
  struct Case {
    const char* name;
    std::uint64_t build;
    std::optional<InstallKind> kind;
    UpdateStatus want;
  };
  // Build 0 outranks a missing installer: the last case has both problems and must name the
  // development build, not the install script.
  const Case cases[] = {
      {"an installed release", 314, installed, {UpdateStatus::Ready{}}},
      {"a portable copy",
       314,
       std::nullopt,
       {UpdateStatus::Cannot{"Quorvel was put there without an installer. Run the install script "
                             "on it again to update it."}}},
      {"a development build", 0, installed, {UpdateStatus::Cannot{"It runs a development build."}}},
      {"a portable development build",
       0,
       std::nullopt,
       {UpdateStatus::Cannot{"It runs a development build."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempFolder folder;
    UpdateSettings settings;
    settings.updates = folder.path() / UPDATES_FOLDER;
    settings.build = c.build;
    settings.install_kind = c.kind;
    // A partial download an earlier run left behind.
    fs::create_directories(settings.updates / "0.5.1");
    std::ofstream(settings.updates / "0.5.1" / "quorvel.deb.part") << "half";
    // Begins with a status that no case expects, so a pass that leaves it alone fails in all four.
    SharedUpdateStatus status({UpdateStatus::Failed{"earlier"}});
    start_update_status(settings, status);
    EXPECT_EQ(get_agent_update_status(status), c.want);
    EXPECT_FALSE(fs::exists(settings.updates));
  }
}

} // namespace
} // namespace quorvel::agent
