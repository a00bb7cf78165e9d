/*
 * Tests the files in the state folder's https directory that record what a machine serves: the
 * chosen fronts, the report on them, and the marker that lets admins choose. Each test gets a
 * temporary folder, and exact text is compared, so key order and layout are part of what is kept.
 * Damaged content is handled in two ways: the serve file gives an error that names the cause,
 * while the serving file reads as none.
 */
#include "quorvel/agent/https/serve_file.h"

#include "fronts.h"
#include "https_network.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using testing::front;
using testing::read_text;
using testing::write_text;

TEST(ServeFile, IsWrittenPrettyInItsKeyOrderAndReadBack) {
  base::testing::TempFolder state;
  const std::vector<proto::Front> fronts{front(std::nullopt, "3100"),
                                         front("app.office.quorvel", "10.0.0.5:80", "app")};
  ASSERT_TRUE(write_serve_file(state.path(), fronts));
  // Absent values are written as null, not left out, and no newline follows the closing bracket.
  EXPECT_EQ(read_text(state.path() / "https" / "serve.json"), R"([
  {
    "name": null,
    "to": "3100",
    "host": null
  },
  {
    "name": "app.office.quorvel",
    "to": "10.0.0.5:80",
    "host": "app"
  }
])");
  // The finished write leaves no `.new` file beside the real one.
  EXPECT_FALSE(fs::exists(state.path() / "https" / "serve.json.new"));
  EXPECT_EQ(*read_serve_file(state.path()), fronts);
}

TEST(ServeFile, ReadsKeysInAnyOrderSkipsUnknownOnesAndNamesWhatIsWrong) {
  base::testing::TempFolder state;
  const fs::path path = state.path() / "https" / "serve.json";
  fs::create_directories(path.parent_path());
  // A missing file is an empty list, not an error.
  EXPECT_TRUE(read_serve_file(state.path())->empty());

  // The inner `to` belongs to the skipped `extra`; counted by mistake, it would be a duplicate or
  // a number where text is due. The absent `host` reads as none.
  write_text(path, R"( [ {"to": "3100", "extra": [1, {"to": 2}], "name": "a.office.quorvel"} ] )");
  EXPECT_EQ(*read_serve_file(state.path()),
            std::vector<proto::Front>{front("a.office.quorvel", "3100")});

  struct Case {
    std::string_view name;
    std::string text;
    std::string cause;
  };
  const Case cases[] = {
      {"no to", R"([{"name": null}])", "missing field `to`"},
      {"a key twice", R"([{"to": "1", "to": "2"}])", "duplicate field `to`"},
      {"a number for a name", R"([{"to": "1", "name": 5}])", "invalid type for `name`"},
      {"an object, not a list", R"({"to": "1"})", "expected a list of things to serve"},
      {"something after the list", R"([] x)", "not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(path, c.text);
    auto read = read_serve_file(state.path());
    ASSERT_FALSE(read);
    // The outer message says which file, the root cause says what is wrong in it.
    EXPECT_EQ(read.error().message(), "reading " + path.string());
    EXPECT_EQ(read.error().root_cause(), c.cause);
  }
}

// The result tells whether an entry of that name was replaced: false for the first front, true for
// the later one on 8080. The nameless front counts like any other, so it and app1 to app15 make
// sixteen.
TEST(ServeFile, ServingANameReplacesItAtTheEndAndKeepsToSixteen) {
  base::testing::TempFolder state;
  auto first = serve_https_name(state.path(), front(std::nullopt, "3100"));
  ASSERT_TRUE(first) << first.error().chain_text();
  EXPECT_FALSE(*first);
  for (int i = 1; i < 16; ++i) {
    ASSERT_TRUE(serve_https_name(state.path(),
                                 front("app" + std::to_string(i) + ".office.quorvel", "3100")));
  }
  // Kept to show that the refused seventeenth leaves the file exactly as it was.
  const std::string sixteen = read_text(state.path() / "https" / "serve.json");
  auto seventeenth = serve_https_name(state.path(), front("more.office.quorvel", "3100"));
  ASSERT_FALSE(seventeenth);
  EXPECT_EQ(seventeenth.error().message(), "a machine serves at most 16 things");
  EXPECT_EQ(read_text(state.path() / "https" / "serve.json"), sixteen);

  // Works at the limit because the old entry goes as the new one comes: 16 - 1 + 1 = 16. The new
  // one is added at the end, which moves app1 to the front.
  auto replaced = serve_https_name(state.path(), front(std::nullopt, "8080"));
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(*replaced);
  auto fronts = read_serve_file(state.path());
  ASSERT_EQ(fronts->size(), 16u);
  EXPECT_EQ(fronts->back(), front(std::nullopt, "8080"));
  EXPECT_EQ(fronts->front().name, "app1.office.quorvel");

  // The target is checked when it is chosen, not only when it is served.
  auto bad = serve_https_name(state.path(), front(std::nullopt, "0"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "port 0 is no port");
}

// False means there was nothing to remove, and then not even an empty file is created. An absent
// name means the nameless front, not all of them: while only a.office.quorvel is served, stopping
// std::nullopt removes nothing.
TEST(ServeFile, StoppingRemovesOnlyThatNameAndWritesOnlyThen) {
  base::testing::TempFolder state;
  auto nothing = stop_serving_https_name(state.path(), std::nullopt);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  EXPECT_FALSE(fs::exists(state.path() / "https" / "serve.json"));

  ASSERT_TRUE(serve_https_name(state.path(), front("a.office.quorvel", "3100")));
  EXPECT_FALSE(*stop_serving_https_name(state.path(), std::nullopt));
  EXPECT_TRUE(*stop_serving_https_name(state.path(), "a.office.quorvel"));
  EXPECT_TRUE(read_serve_file(state.path())->empty());
}

TEST(ServingFile, IsWrittenInItsKeyOrderAndAnythingButAReportReadsAsNone) {
  base::testing::TempFolder state;
  const fs::path path = state.path() / "https" / "serving.json";
  EXPECT_EQ(read_serving_file(state.path()), std::nullopt);
  const proto::Serving serving{
      true, {{front(std::nullopt, "3100"), false, std::nullopt}}, "the network is not up"};
  ASSERT_TRUE(write_serving_file(state.path(), SERVING_FILE, serving));
  EXPECT_EQ(read_text(path), R"({
  "admins": true,
  "fronts": [
    {
      "front": {
        "name": null,
        "to": "3100",
        "host": null
      },
      "by_admins": false,
      "problem": null
    }
  ],
  "problem": "the network is not up"
})");
  EXPECT_EQ(read_serving_file(state.path()), serving);

  // Other key order, an unknown key and no `problem` are all accepted; what is left equals a
  // default Serving.
  write_text(path, R"({"fronts": [], "admins": false, "more": 1})");
  EXPECT_EQ(read_serving_file(state.path()), proto::Serving{});
  // In turn: no text, a list instead of an object, no `fronts`, a number for a flag, a key twice,
  // and an entry that has nothing but its front. Each gives none instead of a partly filled
  // report.
  for (const char* damaged : {"", "[]", R"({"admins": true})", R"({"admins": 1, "fronts": []})",
                              R"({"admins": true, "admins": true, "fronts": []})",
                              R"({"admins": true, "fronts": [{"front": {"to": "1"}}]})"}) {
    write_text(path, damaged);
    EXPECT_EQ(read_serving_file(state.path()), std::nullopt) << damaged;
  }
}

// Setting the state it already has counts as success both ways, so a caller need not look first.
TEST(ServeAdmins, TurnsOnAndOffTwiceAndNamesAFailure) {
  base::testing::TempFolder state;
  EXPECT_FALSE(serve_admins_chosen(state.path()));
  ASSERT_TRUE(set_serve_admins(state.path(), ServeAdmins::On));
  ASSERT_TRUE(set_serve_admins(state.path(), ServeAdmins::On));
  EXPECT_TRUE(serve_admins_chosen(state.path()));
  ASSERT_TRUE(set_serve_admins(state.path(), ServeAdmins::Off));
  ASSERT_TRUE(set_serve_admins(state.path(), ServeAdmins::Off));
  EXPECT_FALSE(serve_admins_chosen(state.path()));

  // Puts a folder with something in it where the marker belongs. A plain remove fails on a folder
  // that is not empty, which forces the error path without touching permissions.
  fs::create_directories(state.path() / "https" / "serve-admins" / "x");
  auto failed = set_serve_admins(state.path(), ServeAdmins::Off);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "removing the choice");
}

} // namespace
} // namespace quorvel::agent
