// Encoding and decoding a typical agent reply (a directory listing of 100 entries) and a
// 1 MiB byte buffer, with a plain copy of the buffer as the yardstick.

#include "quorvel/proto/codec.h"

#include "quorvel/base/testing/bench_ratio.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {
namespace proto = quorvel::proto;

enum class FileKind { File, Dir, Symlink, Other };
// Has to equal the number of enumerators in FileKind, so a new kind means a new count here. The
// argument only selects the overload by its type.
constexpr std::uint32_t variant_count(FileKind) {
  return 4;
}

// Carries the same fields in the same order as the DirEntry of agent_messages.h, without its
// equality operator.
struct DirEntry {
  std::string name;
  FileKind kind = FileKind::File;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_ms;
};

struct DirListing {
  std::string path;
  std::vector<DirEntry> entries;
  bool truncated = false;
};

struct Info {
  std::string hostname;
};
struct Failure {
  std::uint32_t code = 0;
  std::string message;
};
// A reply enum of the usual shape: the listing is one variant among several.
using Reply = std::variant<Info, Failure, DirListing>;

// Builds the same listing on each call, so the encode and the decode benchmark work on identical
// data. The return converts the listing to the third alternative of Reply.
Reply listing_reply() {
  DirListing listing;
  listing.path = "/home/ada/projects/quorvel/build/quorvel-proto";
  for (int i = 0; i < 100; ++i) {
    DirEntry entry;
    // Gives names of varying length: entry-0.cpp, entry-1.h, entry-2, then entry-3.cpp and so on.
    entry.name = "entry-" + std::to_string(i) + (i % 3 == 0 ? ".cpp" : i % 3 == 1 ? ".h" : "");
    entry.kind = i % 10 == 0 ? FileKind::Dir : FileKind::File;
    // Sizes run from 1000 for the first entry to 784981 for the last (1000 + 99 * 7919).
    entry.size = 1000u + static_cast<std::uint64_t>(i) * 7919u;
    // Every fourth entry, starting with the first, has no time: 25 entries take the absent path of
    // the optional and 75 the present one.
    if (i % 4 != 0) {
      entry.modified_ms = 1'760'000'000'000u + static_cast<std::uint64_t>(i) * 60'000u;
    }
    listing.entries.push_back(std::move(entry));
  }
  return listing;
}

void BM_EncodeListingReply(benchmark::State& state) {
  const Reply reply = listing_reply();
  quorvel::base::Bytes out;
  for (auto _ : state) {
    // Emptied at the start of a pass, not at its end, so that the last encoded body is still there
    // when its size is read after the loop.
    out.clear();
    auto result = proto::encode_into(reply, out);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
  state.counters["body_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EncodeListingReply);

void BM_DecodeListingReply(benchmark::State& state) {
  // Encoded once before the loop, so only decoding is timed.
  const auto body = proto::encode(listing_reply());
  for (auto _ : state) {
    auto reply = proto::decode<Reply>(*body);
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body->size()));
}
BENCHMARK(BM_DecodeListingReply);

constexpr std::size_t MIB = 1024 * 1024;

void BM_EncodeBytes(benchmark::State& state) {
  const std::vector<std::uint8_t> buffer(MIB, 0xa5);
  quorvel::base::Bytes out;
  for (auto _ : state) {
    out.clear();
    auto result = proto::encode_into(buffer, out);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the payload of 1 MiB, not the encoded size, so the rate is on the same basis as that of
  // BM_CopyBytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * MIB));
}
BENCHMARK(BM_EncodeBytes);

void BM_DecodeBytes(benchmark::State& state) {
  const auto body = proto::encode(std::vector<std::uint8_t>(MIB, 0xa5));
  for (auto _ : state) {
    // Each pass builds and frees a new vector, as BM_CopyBytes does, so both timings include the
    // allocation.
    auto buffer = proto::decode<std::vector<std::uint8_t>>(*body);
    benchmark::DoNotOptimize(buffer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * MIB));
}
BENCHMARK(BM_DecodeBytes);

// The yardstick: allocating and copying the same megabyte.
void BM_CopyBytes(benchmark::State& state) {
  const std::vector<std::uint8_t> source(MIB, 0xa5);
  for (auto _ : state) {
    std::vector<std::uint8_t> copy(source.begin(), source.end());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * MIB));
}
BENCHMARK(BM_CopyBytes);

// Refers to the benchmarks by name in strings, so renaming either function means changing its
// string here too.
QUORVEL_BENCH_RATIO(decode_1mib_vs_copy, "BM_DecodeBytes", "BM_CopyBytes",
                    quorvel::base::testing::RatioOf::Throughput);

} // namespace
