/*
 * Checks how a device gets its key: the public id is computed from a 32-byte secret, and that
 * secret lives in one file in the state folder. load_or_create_device_key reads the file or makes
 * folder and file when there is none, while load_device_key reads and leaves a missing key
 * missing. The file tests each work in their own TempFolder, so they share no state; one of them
 * forks processes that race for the first key. The last test covers parse_endpoint_id, which turns
 * typed text into an id.
 */
#include "quorvel/mesh/node/device_key.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/testing/temp_folder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace fs = std::filesystem;
using base::testing::TempFolder;

// The first key of RFC 8032's Ed25519 test vectors.
constexpr std::string_view VECTOR_SECRET =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view VECTOR_PUBLIC =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Keeps the low twelve bits, so a stray setuid, setgid or sticky bit also breaks a comparison with
// 0600 or 0700. A failed stat is reported and gives 0, because info starts zeroed.
unsigned mode_of(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The order of a directory_iterator is unspecified, so callers compare a single name or the count.
// A temporary file left behind would show up here.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(DeviceKey, PublicKeyIsComputedFromTheSecret) {
  const base::Bytes secret = base::from_hex(VECTOR_SECRET).value();
  auto key = DeviceKey::from_secret(secret);
  ASSERT_TRUE(key) << key.error().chain_text();
  EXPECT_EQ(key->id().to_string(), VECTOR_PUBLIC);
  // std::equal takes its length from the first range, so the key's secret has to hold at least the
  // 32 bytes of the vector.
  EXPECT_TRUE(std::equal(secret.begin(), secret.end(), key->secret().data()));
  auto transport = key->transport_key();
  ASSERT_TRUE(transport);
  EXPECT_EQ(transport->public_id(), key->id());

  // One byte short of 32 is refused rather than padded.
  EXPECT_FALSE(DeviceKey::from_secret(base::ByteView(secret).first(31)));
  auto generated = DeviceKey::generate();
  ASSERT_TRUE(generated);
  EXPECT_NE(generated->id(), key->id());
}

TEST(DeviceKey, FirstStartMakesAPrivateKeyFileThatLaterStartsRead) {
  TempFolder temp;
  const fs::path folder = temp.path() / "state" / "agent";
  // With a mask of 0 the system removes no permission bits, so the 0700 and 0600 seen below come
  // from the code itself. The mask belongs to the whole process, so it is put back before an
  // assertion can leave the test.
  const mode_t old_mask = ::umask(0);
  auto made = load_or_create_device_key(folder);
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().chain_text();

  EXPECT_EQ(names_in(folder), std::vector<std::string>{std::string(DEVICE_KEY_FILE)});
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / DEVICE_KEY_FILE), 0600u);
  auto content = sys::read_file(folder / DEVICE_KEY_FILE);
  ASSERT_TRUE(content);
  // Asserted before the comparison below, which reads as many bytes from the secret as the file
  // holds.
  ASSERT_EQ(content->size(), DEVICE_KEY_BYTES);
  EXPECT_TRUE(std::equal(content->begin(), content->end(), made->secret().data()));

  // The same id the second time shows that the file was read: a newly generated key would have
  // another id.
  auto again = load_or_create_device_key(folder);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id(), made->id());
}

TEST(DeviceKey, AReaderLoadsTheKeyButNeverMakesOne) {
  TempFolder temp;
  const fs::path folder = temp.path() / "agent";
  auto missing = load_device_key(folder);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(base::ErrorKind::NotFound));
  EXPECT_EQ(missing.error().message(), fmt::format("{} does not exist: this device has no key yet",
                                                   (folder / DEVICE_KEY_FILE).string()));
  // The failed load has not made the state folder either.
  EXPECT_FALSE(fs::exists(folder));

  auto made = load_or_create_device_key(folder);
  ASSERT_TRUE(made);
  auto loaded = load_device_key(folder);
  ASSERT_TRUE(loaded) << loaded.error().chain_text();
  EXPECT_EQ(loaded->id(), made->id());
}

TEST(DeviceKey, AKeyFileOthersCanReadIsNarrowedAndUsed) {
  TempFolder temp;
  const base::Bytes secret = base::from_hex(VECTOR_SECRET).value();
  const fs::path path = temp.path() / DEVICE_KEY_FILE;
  ASSERT_TRUE(sys::write_new_file(path, secret, sys::FileSecrecy::Plain));
  // The umask does not apply to chmod, so the file really is readable by others, whatever mode it
  // was created with.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

  auto key = load_or_create_device_key(temp.path());
  ASSERT_TRUE(key) << key.error().chain_text();
  EXPECT_EQ(key->id().to_string(), VECTOR_PUBLIC);
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(DeviceKey, WhatCannotBeAKeyIsRefusedAndLeftInPlace) {
  TempFolder temp;
  // An empty file and the two neighbours of the right length, 32.
  for (std::size_t size : {std::size_t{0}, std::size_t{31}, std::size_t{33}}) {
    SCOPED_TRACE(size);
    const fs::path folder = temp.path() / std::to_string(size);
    fs::create_directories(folder);
    const fs::path path = folder / DEVICE_KEY_FILE;
    const base::Bytes content(size, 0x5a);
    ASSERT_TRUE(sys::write_new_file(path, content, sys::FileSecrecy::Secret));

    auto key = load_or_create_device_key(folder);
    ASSERT_FALSE(key);
    // The whole chain is this one message, so no further cause hangs below it.
    EXPECT_EQ(key.error().chain_text(),
              fmt::format("{} must contain exactly 32 bytes", path.string()));
    // A refused file keeps its bytes. Replacing it with a new key would give the device another
    // id.
    EXPECT_EQ(*sys::read_file(path), content);
    EXPECT_EQ(names_in(folder).size(), 1u);
  }

  // A folder in the key's place is read, fails, and stays.
  const fs::path folder = temp.path() / "folder";
  fs::create_directories(folder / DEVICE_KEY_FILE);
  auto key = load_or_create_device_key(folder);
  ASSERT_FALSE(key);
  // Only the outermost message is compared; the cause from the system below it is left open.
  EXPECT_EQ(key.error().message(), fmt::format("reading {}", (folder / DEVICE_KEY_FILE).string()));
  EXPECT_TRUE(fs::is_directory(folder / DEVICE_KEY_FILE));
}

TEST(DeviceKey, AStateFolderThatCannotBeMadeIsNamed) {
  TempFolder temp;
  // A path below a regular file cannot become a folder, whoever runs the test. Taking away write
  // permission would not stop root.
  const fs::path blocker = temp.path() / "file";
  ASSERT_TRUE(sys::write_new_file(blocker, base::as_bytes("x"), sys::FileSecrecy::Plain));
  auto key = load_or_create_device_key(blocker / "state");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), fmt::format("creating {}", (blocker / "state").string()));
}

// Eight children block on reading the gate pipe, and the parent lets them all go by closing its
// write end. Each child then loads or creates the key and sends its id through the second pipe.
// However the race ends, the ids must be the same and the folder must hold one file.
TEST(DeviceKey, ProcessesStartingTogetherAgreeOnOneKey) {
  TempFolder temp;
  const fs::path folder = temp.path() / "state";
  int ids[2];
  ASSERT_EQ(::pipe(ids), 0);
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::array<pid_t, 8> children{};
  for (pid_t& child : children) {
    child = ::fork();
    ASSERT_GE(child, 0);
    // A child must close its inherited write end of the gate, or its own read would never see the
    // end of file. It leaves through _exit, which runs no destructors, so the parent's TempFolder
    // object is not destroyed in a child.
    if (child == 0) {
      ::close(gate[1]);
      // No byte is ever sent through the gate: a read that returns 0 means that the last write end
      // has been closed.
      char go = 0;
      // Every child waits at the gate, so that all of them find no key.
      if (::read(gate[0], &go, 1) != 0) {
        ::_exit(2);
      }
      auto key = load_or_create_device_key(folder);
      if (!key) {
        ::_exit(1);
      }
      // One write of 32 bytes on a pipe is never torn.
      const bool sent = ::write(ids[1], key->id().bytes().data(), crypto::EndpointId::SIZE) ==
                        static_cast<ssize_t>(crypto::EndpointId::SIZE);
      ::_exit(sent ? 0 : 1);
    }
  }
  ::close(gate[0]);
  ::close(gate[1]);
  ::close(ids[1]);
  // Waiting before reading cannot block the children: eight ids of 32 bytes are 256 bytes, which a
  // pipe holds. Exit code 1 means that the key or the write failed, 2 that the gate did.
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  std::set<crypto::EndpointId> seen;
  crypto::EndpointId::Array bytes{};
  // The loop ends at the end of file, which comes because the parent closed its write end and the
  // children have exited.
  while (::read(ids[0], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
    seen.insert(crypto::EndpointId(bytes));
  }
  ::close(ids[0]);
  ASSERT_EQ(seen.size(), 1u);
  // The id the children agreed on must also be the one in the file, not just one they held in
  // memory.
  auto key = load_or_create_device_key(folder);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->id(), *seen.begin());
  EXPECT_EQ(names_in(folder), std::vector<std::string>{std::string(DEVICE_KEY_FILE)});
}

TEST(ParseEndpointId, ReadsTheTextForms) {
  // 256 bits at 5 bits a character make 52 characters, the last with 4 bits to spare.
  const std::string base32 = base::to_base32(base::from_hex(VECTOR_PUBLIC).value());
  std::string upper_base32 = base32;
  for (char& c : upper_base32) {
    // std::toupper is undefined for negative values, hence the detour through unsigned char.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  std::string upper_hex(VECTOR_PUBLIC);
  for (char& c : upper_hex) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Not a point of the curve: y = 2 has no x.
  const std::string off_curve = "02" + std::string(62, '0');
  // The start of the message, up to where the refused text goes in. The checks below expect the
  // text as typed, then a colon and the reason.
  const std::string invalid = std::string(INVALID_ENDPOINT_ID).substr(0, 20);

  // The wanted value is the id in lower-case hex, whatever form was typed; the wanted error is the
  // full chain of messages.
  struct Case {
    std::string name;
    std::string text;
    std::expected<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {"hex", std::string(VECTOR_PUBLIC), std::string(VECTOR_PUBLIC)},
      {"hex with spaces and a line break", "  " + std::string(VECTOR_PUBLIC) + "\r\n",
       std::string(VECTOR_PUBLIC)},
      {"hex after a no-break space", "\u00a0" + std::string(VECTOR_PUBLIC),
       std::string(VECTOR_PUBLIC)},
      {"base32 lower case", base32, std::string(VECTOR_PUBLIC)},
      {"base32 upper case", "\t" + upper_base32 + " ", std::string(VECTOR_PUBLIC)},
      {"empty", "", std::unexpected(std::string(EMPTY_ENDPOINT_ID))},
      {"white space only", " \n\t", std::unexpected(std::string(EMPTY_ENDPOINT_ID))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_endpoint_id(c.text);
    using Outcome = std::expected<std::string, std::string>;
    const Outcome got =
        parsed ? Outcome(parsed->to_string()) : std::unexpected(parsed.error().chain_text());
    EXPECT_EQ(got, c.want);
  }

  // Case matters for hex but not for base32: upper_base32 is accepted above, upper_hex is refused
  // here.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"upper-case hex", upper_hex},
      {"hex one digit short", std::string(VECTOR_PUBLIC.substr(1))},
      {"base32 one character short", base32.substr(1)},
      {"base32 one character long", base32 + "a"},
      {"base32 with padding", base32 + "===="},
      {"not a curve point", off_curve},
      {"not text of an id", "laptop"},
  };
  for (const auto& [name, text] : refused) {
    SCOPED_TRACE(name);
    auto parsed = parse_endpoint_id(text);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().is(base::ErrorKind::InvalidInput));
    EXPECT_TRUE(parsed.error().message().starts_with(invalid + text + ": "))
        << parsed.error().message();
  }
}

} // namespace
} // namespace quorvel::mesh
