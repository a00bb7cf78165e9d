#include "quorvel/net/network/authorities/authority_removal.h"

#include "quorvel/net/network/authorities/authority_state.h"

#include "compiling_store.h"

#include "quorvel/crypto/testing/certificates.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/base/testing/text_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

namespace quorvel::net {
namespace {
namespace fs = std::filesystem;
using base::testing::read_text;
using base::testing::write_text;

class AuthorityRemovalTest : public ::testing::Test {
protected:
  AuthorityRemovalTest()
      : folder_(temp_.path() / "ca" / "quorvel-net"), state_(temp_.path() / "state"),
        compiling_(folder_, temp_.path() / "bundle.pem"),
        store_{sys::AuthorityFolder{folder_, ""}, compiling_,
               sys::RootStore::at(temp_.path() / "bundle.pem")} {
    fs::create_directories(folder_);
    fs::create_directories(state_);
  }

  // The server added `a`: its file is in the folder and the store trusts it.
  void added(const Authority& a) {
    write_text(folder_ / a.file, crypto::testing::to_pem(a.der));
    compiling_.compile();
  }
  void list(const std::vector<Added>& records) {
    ASSERT_TRUE(save_added_authorities(state_, records));
  }
  std::set<std::string> trusted() {
    std::set<std::string> thumbprints;
    const std::vector<base::Bytes> certificates = store_.store.certificates().value();
    for (const base::Bytes& der : certificates) {
      thumbprints.insert(base::to_hex(crypto::certificate_thumbprint(der).value()));
    }
    return thumbprints;
  }
  std::vector<std::string> files() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  std::string failure_of(const base::Result<void>& result) {
    return result ? "" : result.error().chain_text();
  }

  base::testing::TempFolder temp_;
  fs::path folder_;
  fs::path state_;
  CompilingStore compiling_;
  AuthorityStore store_;
};

const std::string UPDATE = "/usr/sbin/update-ca-certificates";

TEST_F(AuthorityRemovalTest, NothingListedAndNothingThereChangesNothing) {
  EXPECT_EQ(failure_of(remove_added_authorities(state_, store_)), "");
  EXPECT_TRUE(compiling_.commands.empty());
  EXPECT_FALSE(fs::exists(state_ / "authorities.json"));
}

TEST_F(AuthorityRemovalTest, RemovesWhatItAddedCompilingTheStoreOnceAndDeletesTheList) {
  const Authority first = authority("Quorvel", {0x01});
  const Authority second = authority("Quorvel", {0x02});
  added(first);
  added(second);
  // Upper case, as another version may have written it.
  list({{"01", std::nullopt, first.thumbprint}, {"02", std::nullopt, upper(second.thumbprint)}});
  EXPECT_EQ(failure_of(remove_added_authorities(state_, store_)), "");
  EXPECT_EQ(compiling_.commands, std::vector<std::string>{UPDATE});
  EXPECT_TRUE(files().empty());
  EXPECT_TRUE(trusted().empty());
  EXPECT_FALSE(fs::exists(state_ / "authorities.json"));
}

// The list lost its records; what they named must not stay trusted.
TEST_F(AuthorityRemovalTest, ADamagedListStillLeavesNothingOfOursTrusted) {
  const Authority lost = authority("Quorvel", {0x07});
  const Authority other = authority("Another", {0x08});
  added(lost);
  compiling_.elsewhere.push_back(other.der);
  write_text(state_ / "authorities.json", "[{\"serial\": \"07\", \"thumbprint\": ");
  EXPECT_EQ(failure_of(remove_added_authorities(state_, store_)), "");
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(trusted(), std::set<std::string>{other.thumbprint});
  EXPECT_EQ(compiling_.commands, std::vector<std::string>{UPDATE});
  EXPECT_FALSE(fs::exists(state_ / "authorities.json"));
}

TEST_F(AuthorityRemovalTest, KeepsListedWhatCouldNotBeRemovedForTheNextStart) {
  const Authority removable = authority("Quorvel", {0x01});
  const Authority stuck = authority("Quorvel", {0x02});
  added(removable);
  // A file that cannot be deleted, and an authority still trusted.
  fs::create_directories(folder_ / stuck.file / "inside");
  compiling_.elsewhere.push_back(stuck.der);
  compiling_.compile();
  const Added stuck_record{"02", std::nullopt, stuck.thumbprint};
  list({{"01", std::nullopt, removable.thumbprint}, stuck_record});
  EXPECT_EQ(failure_of(remove_added_authorities(state_, store_)),
            "1 of the network's authorities could not be removed; they are tried again at the "
            "next start");
  EXPECT_EQ(load_added_authorities(state_).value(), std::vector<Added>{stuck_record});
  EXPECT_EQ(trusted(), std::set<std::string>{stuck.thumbprint});
}

TEST_F(AuthorityRemovalTest, AStoreThatWasNotCompiledKeepsTheRecordsOfWhatItStillTrusts) {
  const Authority a = authority("Quorvel", {0x01});
  added(a);
  const std::vector<Added> records = {{"01", std::nullopt, a.thumbprint}};
  compiling_.fails = true;
  EXPECT_EQ(remove_authorities_from_root_store(records, store_), records);
  EXPECT_TRUE(files().empty());
  // Next time the file is already gone; compiling the store is what is left to do.
  compiling_.fails = false;
  EXPECT_TRUE(remove_authorities_from_root_store(records, store_).empty());
  EXPECT_TRUE(trusted().empty());
}

TEST_F(AuthorityRemovalTest, RecordsOfOlderVersionsGoByTheirSerialAndTheMark) {
  const Authority marked = authority("Quorvel", {0x0a, 0xbc});
  const Authority unmarked = authority("Another", {0x0a, 0xbc});
  added(marked);
  compiling_.elsewhere.push_back(unmarked.der);
  compiling_.compile();
  struct Case {
    std::string name;
    Added record;
    bool left;
  };
  const std::vector<Case> cases = {
      {"a serial of 43 digits", {std::string(43, 'A'), std::nullopt, std::nullopt}, true},
      {"a serial that is no number", {"0G", std::nullopt, std::nullopt}, true},
      {"a serial no marked authority has", {"0ABD", std::nullopt, std::nullopt}, false},
      {"a thumbprint of 39 digits", {"0ABC", std::nullopt, std::string(39, 'a')}, false},
      {"the marked authority's serial", {"0ABC", "C:\\old.crt", std::nullopt}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Added> left =
        remove_authorities_from_root_store(std::vector<Added>{c.record}, store_);
    EXPECT_EQ(left.size(), c.left ? 1u : 0u);
  }
  EXPECT_EQ(trusted(), std::set<std::string>{unmarked.thumbprint});
  EXPECT_TRUE(files().empty());
}

TEST(AuthorityState, OpensWithTheListOrEmptyWhenItCannotBeRead) {
  base::testing::TempFolder temp;
  const std::vector<Added> records = {{"01", std::nullopt, std::string(40, 'a')}};
  ASSERT_TRUE(save_added_authorities(temp.path(), records));
  EXPECT_EQ(open_authority_state(temp.path())->added, records);
  fs::remove(temp.path() / "authorities.json");
  fs::create_directories(temp.path() / "authorities.json");
  std::shared_ptr<AuthorityState> unreadable = open_authority_state(temp.path());
  EXPECT_TRUE(unreadable->added.empty());
  EXPECT_EQ(unreadable->folder, temp.path());
}

} // namespace
} // namespace quorvel::net
