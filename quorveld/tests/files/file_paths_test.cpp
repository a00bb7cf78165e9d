/*
 * Checks how the path text of a request becomes a path of this machine, and whether that path may
 * be served. resolve_path_text is tried with home folders that need not exist, and
 * resolve_request_paths applies the same rules to the paths inside a request, in place.
 * check_serving_path looks at the disk, so its test builds real folders, links and a key file.
 */
#include "quorvel/agent/files/file_paths.h"

#include "file_failure.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using proto::AgentErrorCode;
using testing::Failure;
using testing::failure_of;

TEST(ResolvePathText, HomeAndRelativeTextsLieInTheHomeFolder) {
  const fs::path home = "/home/ada";
  struct Case {
    std::string text;
    fs::path want;
  } cases[] = {
      {"", home},
      {"~", home},
      {"~/", home},
      {"Documents", home / "Documents"},
      {"~/Documents", home / "Documents"},
      {"~\\Documents", home / "Documents"},
      {"a/../b", home / "a/../b"},
      {"/etc/hosts", "/etc/hosts"},
      {"/srv/in/", "/srv/in/"},
  };
  // Texts are joined to the home folder but not normalized: "a/../b" keeps its dots. Paths compare
  // name by name, so a trailing slash lost from "/srv/in/" or left over from "~/" would be
  // noticed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto resolved = resolve_path_text(c.text, home);
    ASSERT_TRUE(resolved) << resolved.error().message();
    EXPECT_EQ(*resolved, c.want);
  }
}

TEST(ResolvePathText, RefusesWhatNoPathOfThisMachineCanBe) {
  // Sixteen names with a slash each give 16 * (1 + 255) = 4096 bytes, so the name limit and the
  // path limit are both met exactly.
  std::string longest;
  for (int i = 0; i < 16; ++i) {
    longest += "/" + std::string(MAX_NAME_BYTES, 'a');
  }
  ASSERT_EQ(longest.size(), 4096u);
  EXPECT_TRUE(resolve_path_text(longest, std::nullopt));

  const Failure too_long{std::string(PATH_TOO_LONG_OR_NUL), AgentErrorCode::InvalidRequest};
  // The extra byte breaks both limits, with a last name of 256 bytes and a path of 4097. The
  // answer is about the path, so its length is judged before its names.
  EXPECT_EQ(failure_of(resolve_path_text(longest + "b", std::nullopt)), too_long);
  // The length 4 is needed because a string made from the literal alone would end at the NUL and
  // be just "/a".
  EXPECT_EQ(failure_of(resolve_path_text(std::string("/a\0b", 4), std::nullopt)), too_long);

  EXPECT_EQ(failure_of(resolve_path_text("~/a", std::nullopt)),
            (Failure{std::string(NO_HOME_FOLDER), AgentErrorCode::Internal}));
  // An absolute path needs no home folder.
  EXPECT_TRUE(resolve_path_text("/a", std::nullopt));

  // At 5 + 256 = 261 bytes the path is short enough, so only the rule for names can refuse it.
  const std::string long_name = "/srv/" + std::string(256, 'n');
  EXPECT_EQ(failure_of(resolve_path_text(long_name, std::nullopt)),
            (Failure{long_name + std::string(": names cannot be longer than 255 bytes"),
                     AgentErrorCode::InvalidRequest}));
}

TEST(ResolveRequestPaths, ResolvesEveryPathOfTheRequest) {
  const fs::path home = "/home/ada";
  proto::AdminFileRequest move{proto::ChangeRequest{proto::ChangeRequest::Move{"a", "~/b"}}};
  // The paths are rewritten inside the request, so the result is read back from `move` itself.
  ASSERT_TRUE(resolve_request_paths(move, home));
  const auto& moved =
      std::get<proto::ChangeRequest::Move>(std::get<proto::ChangeRequest>(move.value).value);
  EXPECT_EQ(moved.path, "/home/ada/a");
  EXPECT_EQ(moved.to, "/home/ada/b");

  // The empty path becomes the home folder, while the 7 beside it must come through unchanged.
  proto::AdminFileRequest download{proto::DownloadRequest{"", 7}};
  ASSERT_TRUE(resolve_request_paths(download, home));
  EXPECT_EQ(std::get<proto::DownloadRequest>(download.value),
            (proto::DownloadRequest{"/home/ada", 7}));

  // "/a" resolves without a home folder, so the failure comes from the second path: one path that
  // does not resolve fails the whole request.
  proto::AdminFileRequest bad{proto::ChangeRequest{proto::ChangeRequest::Move{"/a", "b"}}};
  EXPECT_EQ(failure_of(resolve_request_paths(bad, std::nullopt)),
            (Failure{std::string(NO_HOME_FOLDER), AgentErrorCode::Internal}));
}

TEST(CheckServingPath, RefusesTheAgentsFoldersAndWhatLinksThere) {
  base::testing::TempFolder temp;
  const fs::path state = temp.path() / "state";
  const fs::path keys = temp.path() / "keys";
  fs::create_directories(state);
  fs::create_directories(keys);
  std::ofstream(state / "settings.json") << "{}";
  // `keys` is not among the protected folders; this 32-byte file is what gets it and notes.txt
  // beside it refused.
  std::ofstream(keys / "device.key") << std::string(32, 'k');
  std::ofstream(keys / "notes.txt") << "n";
  fs::create_symlink(state, temp.path() / "to-state");
  fs::create_directories(temp.path() / "plain");
  const ProtectedFolders protected_folders{state};

  for (const fs::path& refused :
       {state, state / "settings.json", temp.path() / "to-state",
        temp.path() / "to-state/settings.json", keys, keys / "notes.txt"}) {
    SCOPED_TRACE(refused);
    auto checked = check_serving_path(refused, protected_folders);
    ASSERT_FALSE(checked);
    EXPECT_EQ(place_code_of(checked.error()), AgentErrorCode::PermissionDenied);
    // Only the end of the message is compared, because its start names a folder that differs
    // between the cases.
    EXPECT_TRUE(checked.error().message().ends_with(
        " holds Quorvel's own keys and settings; it is not available here"));
  }
  // Success yields the path with its links resolved. The expected side is made canonical too, as
  // the temporary folder may itself lie behind a link.
  EXPECT_EQ(check_serving_path(temp.path() / "plain", protected_folders),
            fs::canonical(temp.path() / "plain"));
  EXPECT_EQ(
      failure_of(check_serving_path(temp.path() / "missing", protected_folders)),
      (Failure{"opening " + (temp.path() / "missing").string() + ": No such file or directory",
               AgentErrorCode::NotFound}));
}

} // namespace
} // namespace quorvel::agent
