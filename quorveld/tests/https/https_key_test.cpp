#include "quorvel/agent/https/https_key.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using base::log::Level;

unsigned mode_of(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 0777;
}

TEST(NewHttpsKey, IsMadeOnceAndFoundAgain) {
  base::testing::TempFolder folder;
  const fs::path https = folder.path() / "https";
  auto first = load_or_create_new_https_key(https);
  ASSERT_TRUE(first) << first.error().chain_text();
  EXPECT_EQ(first->path, https / NEW_HTTPS_KEY_FILE);
  EXPECT_EQ(mode_of(first->path), 0600u);
  EXPECT_FALSE(first->public_der.empty());

  auto second = load_or_create_new_https_key(https);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->public_der, first->public_der);

  std::ifstream in(first->path);
  const std::string pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(*parse_private_key_pem(pem), first->public_der);
}

TEST(NewHttpsKey, WhatIsNotAKeyIsReplaced) {
  base::testing::TempFolder folder;
  const fs::path path = folder.path() / NEW_HTTPS_KEY_FILE;
  std::ofstream(path) << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  ::chmod(path.c_str(), 0644);
  auto key = load_or_create_new_https_key(folder.path());
  ASSERT_TRUE(key);
  EXPECT_EQ(mode_of(path), 0600u);
  std::ifstream in(path);
  const std::string pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(*parse_private_key_pem(pem), key->public_der);

  const auto refused = parse_private_key_pem("-----BEGIN CERTIFICATE-----\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "reading a key");
}

TEST(HttpsStatusLevel, WarnsOnlyWhenAProblemOutlastsTheSettlingTime) {
  struct Case {
    std::string_view name;
    HttpsStatus status;
    bool settling;
    Level want;
  };
  const Case cases[] = {
      {"off, no problem", {std::nullopt, false, true, true}, false, Level::Debug},
      {"on, nothing to tell", {std::nullopt, true, false, false}, false, Level::Debug},
      {"on with a certificate", {std::nullopt, true, true, false}, false, Level::Info},
      {"on and asking", {std::nullopt, true, false, true}, false, Level::Info},
      {"off with a problem", {"no authority", false, false, false}, false, Level::Debug},
      {"a problem after settling", {"no authority", true, false, false}, false, Level::Warn},
      {"the authority while settling", {"no authority yet", true, false, false}, true, Level::Info},
      {"another problem while settling", {"disk full", true, false, false}, true, Level::Warn},
      {"Authority in capitals while settling",
       {"Authority", true, false, false},
       true,
       Level::Warn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(https_status_level(c.status, c.settling), c.want);
  }
}

} // namespace
} // namespace quorvel::agent
