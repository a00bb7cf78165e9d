/*
 * Checks BLAKE3 hashing in its three modes against recorded answers, the portable backend, the
 * calling thread working alone and, where it is installed, the b3sum program. A typical test
 * builds an input, feeds it to the Blake3 that hasher_for returns for the mode, and reads the
 * output through extended, whose buffer size sets the output length. The recorded answers come
 * from a JSON file that known_answers reads on first use; its key and context also serve the keyed
 * and derive-key modes in tests that use other inputs. Backend tests hold a ForcedBlake3Backend
 * object while they hash.
 */
#include "quorvel/crypto/blake3.h"

#include "blake3_backend.h"
#include "blake3_compress.h"
#include "quorvel/base/testing/command_output.h"
#include "quorvel/base/testing/hex_bytes.h"
#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::crypto {
namespace {

using base::testing::command_output;

using detail::Blake3Backend;

// The known-answer inputs: the bytes 0, 1, ..., 250 repeated.
base::Bytes pattern_input(std::size_t len) {
  // Since 251 is prime, the pattern never lines up with 64-byte blocks or 1024-byte chunks: byte
  // 1024 is 1024 % 251 = 20, so the second chunk differs from the first, and mixing up two chunks
  // changes the hash.
  base::Bytes input(len);
  for (std::size_t i = 0; i < len; ++i) {
    input[i] = static_cast<std::uint8_t>(i % 251);
  }
  return input;
}

// The same seed gives the same bytes on each run, because the standard fixes the output of
// mt19937, so a failing case can be repeated. Only the low 8 bits of a draw are kept.
base::Bytes random_bytes_seeded(std::size_t len, std::uint32_t seed) {
  std::mt19937 rng(seed);
  base::Bytes out(len);
  for (auto& byte : out) {
    byte = static_cast<std::uint8_t>(rng());
  }
  return out;
}

// The loops over modes walk MODES, not the enum, so a new mode must be added there as well as to
// the switches below, or the tests pass over it.
enum class Mode { Hash, Keyed, DeriveKey };
constexpr Mode MODES[] = {Mode::Hash, Mode::Keyed, Mode::DeriveKey};

// Used for trace messages only. The return after the switch is reached just for a value that is
// none of the enumerators.
const char* name_of(Mode mode) {
  switch (mode) {
  case Mode::Hash:
    return "hash";
  case Mode::Keyed:
    return "keyed_hash";
  case Mode::DeriveKey:
    return "derive_key";
  }
  return "?";
}

// One recorded case. The input itself is not stored, only its length, and tests rebuild it with
// pattern_input. The outputs must hold at least 32 bytes, since first_32 cuts the default-length
// digest out of them.
struct Blake3Answer {
  std::size_t input_len;
  base::Bytes hash;
  base::Bytes keyed_hash;
  base::Bytes derive_key;

  // Returns a reference into this record, so the record has to outlive it; those held by
  // known_answers last until the program ends.
  const base::Bytes& output(Mode mode) const {
    switch (mode) {
    case Mode::Hash:
      return hash;
    case Mode::Keyed:
      return keyed_hash;
    case Mode::DeriveKey:
      return derive_key;
    }
    return hash;
  }
};

struct Blake3Answers {
  std::array<std::uint8_t, BLAKE3_KEY_LEN> key;
  std::string context;
  std::vector<Blake3Answer> cases;
};

using base::testing::hex_bytes;

// The static local is filled by the first caller, and C++ makes concurrent first callers wait for
// it. A missing or malformed file makes the JSON parser throw, which leaves the static unset, so
// the next call tries again.
const Blake3Answers& known_answers() {
  static const Blake3Answers answers = [] {
    std::ifstream file(QUORVEL_SOURCE_DIR "/quorvel-crypto/tests/vectors/blake3.json");
    const nlohmann::json json = nlohmann::json::parse(file);
    Blake3Answers out{};
    const std::string key = json.at("key");
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and this lambda
    // has to return the answers.
    EXPECT_EQ(key.size(), BLAKE3_KEY_LEN);
    // Copying the smaller of the two sizes keeps a key of the wrong length from reading past the
    // string or writing past the array. A 30-character key would leave the last two bytes at the
    // zero that `out{}` gave them.
    std::copy_n(key.begin(), std::min(key.size(), out.key.size()), out.key.begin());
    out.context = json.at("context_string");
    for (const auto& item : json.at("cases")) {
      // The values must follow the field order of Blake3Answer. The three outputs share one type,
      // so swapping two of them would still compile and only show up as failing tests.
      out.cases.push_back({item.at("input_len"), hex_bytes(item.at("hash").get<std::string>()),
                           hex_bytes(item.at("keyed_hash").get<std::string>()),
                           hex_bytes(item.at("derive_key").get<std::string>())});
    }
    return out;
  }();
  return answers;
}

Blake3 hasher_for(Mode mode) {
  switch (mode) {
  case Mode::Hash:
    return Blake3::hasher();
  case Mode::Keyed:
    return Blake3::keyed(known_answers().key);
  case Mode::DeriveKey:
    return Blake3::derive_key(known_answers().context);
  }
  return Blake3::hasher();
}

// Reaches the same three modes as hasher_for, but through the free functions, so a test can
// compare the two routes on one input.
std::array<std::uint8_t, BLAKE3_OUT_LEN> one_shot(Mode mode, base::ByteView input) {
  switch (mode) {
  case Mode::Hash:
    return blake3(input);
  case Mode::Keyed:
    return blake3_keyed(known_answers().key, input);
  case Mode::DeriveKey:
    return blake3_derive_key(known_answers().context, input);
  }
  return {};
}

// Takes the hasher by const reference, so one hasher can be read several times at different
// lengths.
base::Bytes extended(const Blake3& hasher, std::size_t len) {
  base::Bytes out(len);
  hasher.finalize(out);
  return out;
}

// Feeds `input` in pieces whose sizes cycle through `pieces`.
Blake3 hash_in_pieces(Mode mode, base::ByteView input, const std::vector<std::size_t>& pieces) {
  Blake3 hasher = hasher_for(mode);
  // `pieces` needs at least one non-zero size, or the input never shrinks and the loop does not
  // end. A zero size calls update with an empty view and moves on. With {1025, 1} and 2048 bytes
  // the updates get 1025, 1 and then the remaining 1022. An empty input makes no update call at
  // all.
  for (std::size_t i = 0; !input.empty(); i = (i + 1) % pieces.size()) {
    const std::size_t take = std::min(pieces[i], input.size());
    hasher.update(input.first(take));
    input = input.subspan(take);
  }
  return hasher;
}

// The caller must pass at least BLAKE3_OUT_LEN bytes; the length is not checked here.
base::Bytes first_32(const base::Bytes& bytes) {
  return {bytes.begin(), bytes.begin() + BLAKE3_OUT_LEN};
}

base::Bytes to_bytes(const std::array<std::uint8_t, BLAKE3_OUT_LEN>& digest) {
  return {digest.begin(), digest.end()};
}

// Each case runs once per backend the CPU supports, with that backend forced.
class Blake3OnBackend : public ::testing::TestWithParam<Blake3Backend> {
protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no body forces a backend that the CPU
    // lacks.
    if (!detail::is_supported(GetParam())) {
      GTEST_SKIP() << "this CPU has no " << detail::to_string(GetParam());
    }
  }
};

TEST_P(Blake3OnBackend, MatchesKnownAnswersInEveryMode) {
  const detail::ForcedBlake3Backend forced(GetParam());
  // Without this, a file with an empty case list would let the loops run zero times and the test
  // pass without checking anything.
  ASSERT_FALSE(known_answers().cases.empty());
  for (const Blake3Answer& answer : known_answers().cases) {
    const base::Bytes input = pattern_input(answer.input_len);
    for (Mode mode : MODES) {
      SCOPED_TRACE(::testing::Message() << name_of(mode) << " of " << answer.input_len << " bytes");
      const base::Bytes& want = answer.output(mode);
      Blake3 hasher = hasher_for(mode);
      // The input goes through three routes: the incremental hasher read at the full recorded
      // length, the same hasher read at the default length, and the one-shot function. The last
      // two must equal the first 32 bytes of the long output.
      hasher.update(input);
      EXPECT_EQ(extended(hasher, want.size()), want);
      EXPECT_EQ(to_bytes(hasher.finalize()), first_32(want));
      EXPECT_EQ(to_bytes(one_shot(mode, input)), first_32(want));
    }
  }
}

TEST_P(Blake3OnBackend, AgreesWithPortableBackend) {
  std::vector<std::size_t> lengths;
  for (const Blake3Answer& answer : known_answers().cases) {
    lengths.push_back(answer.input_len);
  }
  // Past the known answers: several full 64-chunk batches, stack merges above them, and tails.
  for (std::size_t len : std::initializer_list<std::size_t>{
           1 << 20, (1 << 20) + 1, 3 * 65536 + 5 * 1024 + 513, 2 * 65536 - 1}) {
    lengths.push_back(len);
  }
  // One buffer of the greatest length serves all cases. The pattern depends only on the position,
  // so a prefix of it equals pattern_input of that shorter length.
  const base::Bytes input = pattern_input(*std::max_element(lengths.begin(), lengths.end()));
  for (std::size_t len : lengths) {
    const base::ByteView piece = base::ByteView(input).first(len);
    for (Mode mode : MODES) {
      SCOPED_TRACE(::testing::Message() << name_of(mode) << " of " << len << " bytes");
      Blake3 hasher = hasher_for(mode);
      base::Bytes want;
      {
        const detail::ForcedBlake3Backend portable(Blake3Backend::Portable);
        hasher.update(piece);
        want = extended(hasher, 200);
      }
      const detail::ForcedBlake3Backend forced(GetParam());
      Blake3 other = hasher_for(mode);
      other.update(piece);
      // 200 bytes of output take three whole 64-byte output blocks and 8 bytes of a fourth, so
      // output past the first block and a cut-off last block are compared as well.
      EXPECT_EQ(extended(other, 200), want);
    }
  }
}

// Batches straight against the portable form: every tail length of the 4-, 8- and 16-wide groups,
// chunk and parent shapes, and block counters that carry into their high word within a batch.
TEST_P(Blake3OnBackend, BatchesMatchPortable) {
  // Describes one batch layout: how many blocks an input has, where the counter starts, whether it
  // advances from input to input, and the flags to apply. Parents are a single block, 64 bytes,
  // which is room for two 32-byte chaining values.
  struct Shape {
    const char* name;
    std::size_t blocks;
    std::uint64_t counter;
    detail::CounterStep step;
    std::uint8_t flags;
    std::uint8_t flags_start;
    std::uint8_t flags_end;
  };
  // In the second row the counter starts at 2^32 - 5 and advances per input, so inputs 0 to 4 stay
  // below 2^32 and the sixth is the first to need the high word. Batches of six or more therefore
  // cross the boundary.
  const Shape shapes[] = {
      {"chunks", 16, 0, detail::CounterStep::PerInput, 0, detail::CHUNK_START, detail::CHUNK_END},
      {"keyed chunks crossing 2^32", 16, (std::uint64_t{1} << 32) - 5,
       detail::CounterStep::PerInput, detail::KEYED_HASH, detail::CHUNK_START, detail::CHUNK_END},
      {"parents", 1, 0, detail::CounterStep::None, detail::PARENT, 0, 0},
      {"fixed high counter", 3, 0x123456789abcdefULL, detail::CounterStep::None,
       detail::DERIVE_KEY_MATERIAL, detail::CHUNK_START, 0},
  };
  std::mt19937 rng(1);
  std::uint32_t key[8];
  for (std::uint32_t& word : key) {
    word = static_cast<std::uint32_t>(rng());
  }
  const detail::ForcedBlake3Backend forced(GetParam());
  for (const Shape& shape : shapes) {
    // 35 is 2 * 16 + 3, 4 * 8 + 3 and 8 * 4 + 3, so the range covers several full groups of each
    // width as well as every remainder.
    for (std::size_t count = 1; count <= 35; ++count) {
      SCOPED_TRACE(::testing::Message() << shape.name << ", " << count << " inputs");
      // The inputs lie back to back in one buffer: 35 inputs of 16 blocks take 35 * 16 * 64 =
      // 35840 bytes. The seed changes with the count, so batches of different sizes get different
      // bytes.
      const base::Bytes input =
          random_bytes_seeded(count * shape.blocks * detail::BLAKE3_BLOCK_LEN, 100 + count);
      base::Bytes want(count * detail::BLAKE3_CV_LEN);
      base::Bytes got(want.size());
      detail::HashManyJob job{input.data(),    count,      shape.blocks, key,
                              shape.counter,   shape.step, shape.flags,  shape.flags_start,
                              shape.flags_end, want.data()};
      // The same job runs twice with only the output pointer changed, so a difference between
      // `want` and `got` can only come from the code that ran it. The portable function is called
      // directly, without going through the forced choice.
      detail::hash_many_portable(job);
      job.out = got.data();
      detail::hash_many(job);
      EXPECT_EQ(got, want);
    }
  }
}

// The names returned by the lambda become part of the test names, so they have to be unique and
// made of characters that GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Backends, Blake3OnBackend, ::testing::ValuesIn(detail::BLAKE3_BACKENDS),
                         [](const ::testing::TestParamInfo<Blake3Backend>& info) {
                           return std::string(detail::to_string(info.param));
                         });

TEST(Blake3Incremental, AnySplitMatchesKnownAnswers) {
  struct Split {
    const char* name;
    std::vector<std::size_t> pieces;
  };
  // The sizes repeat as a cycle until the input runs out. With 63-byte pieces the second update
  // starts at offset 63 and crosses the block edge at 64; in the uneven row the 2048-byte piece
  // starts at offset 7, inside a block.
  const Split splits[] = {
      {"one byte at a time", {1}},
      {"block edges", {64}},
      {"one short of block edges", {63}},
      {"one past block edges", {65}},
      {"chunk edges", {1024}},
      {"one short of chunk edges", {1023}},
      {"one past chunk edges", {1025}},
      {"a chunk and a byte, then a byte", {1025, 1}},
      {"uneven with empty pieces", {0, 7, 2048, 0, 1, 4096, 3000}},
      {"large then tiny", {65536 + 1024, 1, 0, 31}},
  };
  for (const Split& split : splits) {
    for (const Blake3Answer& answer : known_answers().cases) {
      const base::Bytes input = pattern_input(answer.input_len);
      for (Mode mode : MODES) {
        SCOPED_TRACE(::testing::Message() << split.name << ", " << name_of(mode) << " of "
                                          << answer.input_len << " bytes");
        const Blake3 hasher = hash_in_pieces(mode, input, split.pieces);
        EXPECT_EQ(extended(hasher, answer.output(mode).size()), answer.output(mode));
      }
    }
  }
}

// Every first piece length, so the second update starts at every offset within blocks and
// chunks and at every chunk count, including counts whose alignment caps the next subtree,
// and the input held back for a batch (16 chunks) fills up twice.
TEST(Blake3Incremental, TwoUpdatesSplitAnywhereMatchOneShot) {
  const base::Bytes input = random_bytes_seeded(32 * 1024 + 3, 2);
  const auto want = blake3(input);
  // Both ends are included, so the first update is empty at 0 and the second is empty at 32771.
  for (std::size_t at = 0; at <= input.size(); ++at) {
    Blake3 hasher = Blake3::hasher();
    hasher.update(base::ByteView(input).first(at));
    hasher.update(base::ByteView(input).subspan(at));
    // ASSERT stops at the first bad split; otherwise one defect could report tens of thousands of
    // failures.
    ASSERT_EQ(hasher.finalize(), want) << "split at " << at;
  }
}

TEST(Blake3Incremental, RandomPiecesOfLargeInputMatchOneShot) {
  const base::Bytes input = random_bytes_seeded((3 << 20) + 777, 3);
  std::mt19937 rng(4);
  for (int round = 0; round < 4; ++round) {
    // Small, chunk-sized and batch-sized pieces in one stream.
    const std::size_t limit = std::size_t{1} << (4 + 5 * round);
    std::uniform_int_distribution<std::size_t> piece(0, limit);
    std::vector<std::size_t> pieces;
    for (int i = 0; i < 64; ++i) {
      pieces.push_back(piece(rng));
    }
    // Guarantees a non-zero piece in the cycle, which hash_in_pieces needs to finish even if all
    // 64 draws were 0.
    pieces.push_back(1);
    for (Mode mode : MODES) {
      SCOPED_TRACE(::testing::Message() << name_of(mode) << ", pieces up to " << limit);
      Blake3 whole = hasher_for(mode);
      whole.update(input);
      EXPECT_EQ(extended(hash_in_pieces(mode, input, pieces), 64), extended(whole, 64));
    }
  }
}

// Input handed to the helper threads: from just past the size at which they take part, over
// more subtrees than one round hands out, after earlier input that leaves the first subtree
// unaligned, held back in the batch, or none. The calling thread alone gives the reference.
TEST(Blake3OnThreads, MatchesTheCallingThreadAlone) {
  // `before` goes through plain update in both hashers; only the following `len` bytes take the
  // threaded path, so the threads start from whatever state the earlier input left.
  struct Case {
    std::size_t before;
    std::size_t len;
  };
  const Case cases[] = {
      {0, (256 << 10) + 1025},         {0, (1 << 20) + 1023},  {3 * 1024 + 5, 1 << 20},
      {(64 << 10) + 7, (2 << 20) + 1}, {1024, (17 << 20) + 5},
  };
  // Must be at least as long as the largest `before + len`, here 1024 bytes plus 17 MiB and 5,
  // because first and subspan do not extend the buffer.
  const base::Bytes input = random_bytes_seeded((18 << 20) + 64, 5);
  for (const Case& c : cases) {
    const base::ByteView before = base::ByteView(input).first(c.before);
    const base::ByteView data = base::ByteView(input).subspan(c.before, c.len);
    for (Mode mode : MODES) {
      SCOPED_TRACE(::testing::Message()
                   << name_of(mode) << ", " << c.before << " bytes, then " << c.len);
      Blake3 alone = hasher_for(mode);
      alone.update(before);
      alone.update(data);
      Blake3 spread = hasher_for(mode);
      spread.update(before);
      spread.update_on_threads(data);
      EXPECT_EQ(extended(spread, 64), extended(alone, 64));
    }
  }
}

// Callers at once share the helpers or hash alone; each gets its own input's hash.
TEST(Blake3OnThreads, CallersAtOnceEachGetTheirOwnHash) {
  constexpr std::size_t CALLERS = 6;
  std::vector<base::Bytes> inputs;
  std::vector<std::array<std::uint8_t, BLAKE3_OUT_LEN>> want;
  for (std::size_t i = 0; i < CALLERS; ++i) {
    // Different lengths and seeds give the callers different inputs, so a result handed to the
    // wrong caller shows up as a mismatch.
    inputs.push_back(random_bytes_seeded((1 << 20) + 100 * i, static_cast<std::uint32_t>(10 + i)));
    Blake3 alone = Blake3::hasher();
    alone.update(inputs.back());
    want.push_back(alone.finalize());
  }
  std::vector<std::array<std::uint8_t, BLAKE3_OUT_LEN>> got(CALLERS);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < CALLERS; ++i) {
    // The index is captured by value because the loop variable changes while the threads run. A
    // thread writes only its own element of `got`, so no lock is needed.
    callers.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        got[i] = blake3(inputs[i]);
        // Leaving at the first wrong result keeps it in `got`; a later correct round would
        // overwrite it and hide the failure.
        if (got[i] != want[i]) {
          return;
        }
      }
    });
  }
  // The results may be read only after all threads are joined.
  for (std::thread& caller : callers) {
    caller.join();
  }
  for (std::size_t i = 0; i < CALLERS; ++i) {
    EXPECT_EQ(got[i], want[i]) << "caller " << i;
  }
}

TEST(Blake3Finalize, LeavesHasherOpenForMoreInput) {
  const base::Bytes input = pattern_input(102400);
  // The stops are no input, a chunk edge, the middle of a chunk (5000 is 4 * 1024 + 904) and the
  // whole input. At the last one the second update is empty, so finalizing twice has to give the
  // same hash.
  for (std::size_t at : {std::size_t{0}, std::size_t{1024}, std::size_t{5000}, input.size()}) {
    SCOPED_TRACE(::testing::Message() << "finalized after " << at << " bytes");
    Blake3 hasher = Blake3::hasher();
    hasher.update(base::ByteView(input).first(at));
    EXPECT_EQ(hasher.finalize(), blake3(base::ByteView(input).first(at)));
    hasher.update(base::ByteView(input).subspan(at));
    EXPECT_EQ(hasher.finalize(), blake3(input));
  }
}

TEST(Blake3Finalize, ShorterOutputsArePrefixesOfLongerOnes) {
  for (std::size_t input_len : {std::size_t{0}, std::size_t{1025}, std::size_t{70000}}) {
    Blake3 hasher = Blake3::keyed(known_answers().key);
    hasher.update(pattern_input(input_len));
    const base::Bytes longest = extended(hasher, 4096 + 5);
    // The lengths sit on and around the 32-byte default and the 64-byte output block, and include
    // an empty output.
    for (std::size_t len : {0, 1, 31, 32, 33, 63, 64, 65, 128, 1000, 4096}) {
      SCOPED_TRACE(::testing::Message() << len << " of " << input_len << " bytes");
      EXPECT_EQ(extended(hasher, len), base::Bytes(longest.begin(), longest.begin() + len));
    }
  }
}

TEST(Blake3Modes, DifferOnTheSameBytes) {
  const base::Bytes input = pattern_input(2000);
  const auto hash = blake3(input);
  const auto keyed = blake3_keyed(known_answers().key, input);
  const auto derived = blake3_derive_key(known_answers().context, input);
  EXPECT_NE(hash, keyed);
  EXPECT_NE(hash, derived);
  EXPECT_NE(keyed, derived);
  // One more character in the context has to change the output even though the input stays the
  // same.
  EXPECT_NE(blake3_derive_key(known_answers().context + "!", input), derived);
}

// The stream is closed on return, so the bytes are flushed before b3sum opens the file. Opening
// truncates, which matters because the same path is written again for shorter inputs.
void write_file(const std::filesystem::path& path, base::ByteView bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

TEST(Blake3Interop, AgreesWithB3sum) {
  if (!command_output("b3sum --version 2>/dev/null").has_value()) {
    GTEST_SKIP() << "b3sum is not installed";
  }
  struct Case {
    Mode mode;
    std::size_t input_len;
    std::size_t out_len;
  };
  const Case cases[] = {
      {Mode::Hash, 0, 32},           {Mode::Hash, 1, 32},
      {Mode::Hash, 1025, 1000},      {Mode::Hash, (2 << 20) + 1, 32},
      {Mode::Keyed, 0, 32},          {Mode::Keyed, 3 * 65536 + 17, 32},
      {Mode::Keyed, 8193, 300},      {Mode::DeriveKey, 64, 32},
      {Mode::DeriveKey, 100000, 77}, {Mode::DeriveKey, (1 << 20) + 1023, 32},
  };
  const base::testing::TempFolder dir;
  // With an empty folder path the files would be written relative to the working directory.
  ASSERT_FALSE(dir.path().empty());
  const std::filesystem::path key_file = dir.path() / "key";
  write_file(key_file, known_answers().key);
  const std::filesystem::path input_file = dir.path() / "input";
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << name_of(c.mode) << " of " << c.input_len << " bytes, " << c.out_len << " out");
    const base::Bytes input =
        random_bytes_seeded(c.input_len, static_cast<std::uint32_t>(c.input_len));
    write_file(input_file, input);
    // Raw output is the bytes themselves rather than hex text, so it compares directly with what
    // extended returns.
    std::string command = "b3sum --raw --length " + std::to_string(c.out_len);
    switch (c.mode) {
    case Mode::Hash:
      break;
    case Mode::Keyed:
      // b3sum reads the key from standard input in keyed mode, so the input has to be named as a
      // file argument.
      command += " --keyed < '" + key_file.string() + "'";
      break;
    case Mode::DeriveKey:
      // The context has no single quote, so it passes through the shell unchanged.
      command += " --derive-key '" + known_answers().context + "'";
      break;
    }
    command += " '" + input_file.string() + "'";
    Blake3 hasher = hasher_for(c.mode);
    hasher.update(input);
    // Wrapping the expected bytes in an optional makes a command without output to return fail the
    // comparison instead of being dereferenced.
    EXPECT_EQ(command_output(command), std::optional(extended(hasher, c.out_len))) << command;
  }
}

} // namespace
} // namespace quorvel::crypto
