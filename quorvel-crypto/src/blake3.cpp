#include "quorvel/crypto/blake3.h"

#include "blake3_backend.h"
#include "blake3_compress.h"
#include "hash_threads.h"
#include "quorvel/crypto/secret.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <utility>

namespace quorvel::crypto {

using namespace detail;

namespace {

// The largest subtree hashed as one batch: its chunks, then each level of its parents, go
// through the SIMD backend together. Larger trees merge on the stack, one parent per batch.
constexpr std::uint64_t MAX_SUBTREE_CHUNKS = 64;
// Input given at once from which update_on_threads() hands subtrees to the helper threads
// (four subtrees of the largest size), and the most subtrees handed out per round.
constexpr std::size_t SPREAD_MIN_BYTES = 4 * MAX_SUBTREE_CHUNKS * BLAKE3_CHUNK_LEN;
constexpr std::size_t SPREAD_ROUND = 256;

// Chunks in the subtree that starts after `chunks_done` chunks, with `len` bytes of whole
// chunks left: the largest power of two that fits, at most MAX_SUBTREE_CHUNKS, and dividing
// `chunks_done`, since a subtree starts at a multiple of its size or it would not be a node of
// the tree.
std::uint64_t next_subtree_chunks(std::uint64_t chunks_done, std::size_t len) {
  std::uint64_t chunks = std::min(std::bit_floor(len / BLAKE3_CHUNK_LEN), MAX_SUBTREE_CHUNKS);
  if (chunks_done != 0) {
    chunks = std::min(chunks, chunks_done & (~chunks_done + 1));
  }
  return chunks;
}

std::array<std::uint32_t, 8> words_of(std::span<const std::uint8_t, 32> bytes) {
  std::array<std::uint32_t, 8> words{};
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::uint8_t* b = bytes.data() + 4 * i;
    words[i] = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
               static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  }
  return words;
}

std::array<std::uint8_t, 32> bytes_of(const std::array<std::uint32_t, 8>& words) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (std::size_t b = 0; b < 4; ++b) {
      bytes[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
    }
  }
  return bytes;
}

void wipe_words(std::array<std::uint32_t, 8>& words) {
  secure_zero({reinterpret_cast<std::uint8_t*>(words.data()), sizeof(words)});
}

constexpr std::array<std::uint32_t, 8> IV_WORDS = {BLAKE3_IV[0], BLAKE3_IV[1], BLAKE3_IV[2],
                                                   BLAKE3_IV[3], BLAKE3_IV[4], BLAKE3_IV[5],
                                                   BLAKE3_IV[6], BLAKE3_IV[7]};

} // namespace

// A node not yet compressed: its chaining value for a parent, or, with the root flag and a
// running counter, the extended output.
struct Blake3::Output {
  std::array<std::uint32_t, 8> cv;
  std::array<std::uint8_t, BLAKE3_BLOCK_LEN> block; // zero after block_len
  std::uint8_t block_len;
  std::uint64_t counter;
  std::uint8_t flags;

  std::array<std::uint8_t, 32> chaining_value() const {
    std::array<std::uint32_t, 8> words = cv;
    compress_in_place(words.data(), block.data(), block_len, counter, flags);
    return bytes_of(words);
  }

  void root_bytes(std::span<std::uint8_t> out) const {
    std::array<std::uint8_t, BLAKE3_BLOCK_LEN> output_block{};
    for (std::uint64_t output_counter = 0; !out.empty(); ++output_counter) {
      compress_xof(cv.data(), block.data(), block_len, output_counter, flags | ROOT,
                   output_block.data());
      const std::size_t take = std::min(out.size(), output_block.size());
      std::memcpy(out.data(), output_block.data(), take);
      out = out.subspan(take);
    }
  }
};

Blake3::Blake3(const std::array<std::uint32_t, 8>& key, std::uint8_t flags)
    : key_(key), flags_(flags) {}

Blake3::~Blake3() {
  wipe();
}

Blake3 Blake3::hasher() {
  return Blake3(IV_WORDS, 0);
}

Blake3 Blake3::keyed(std::span<const std::uint8_t, BLAKE3_KEY_LEN> key) {
  return Blake3(words_of(key), KEYED_HASH);
}

Blake3 Blake3::derive_key(std::string_view context) {
  Blake3 context_hasher(IV_WORDS, DERIVE_KEY_CONTEXT);
  context_hasher.update(base::as_bytes(context));
  return Blake3(words_of(context_hasher.finalize()), DERIVE_KEY_MATERIAL);
}

void Blake3::update(base::ByteView input) {
  add(input, Spread::CallerOnly);
}

void Blake3::update_on_threads(base::ByteView input) {
  add(input, Spread::OnThreads);
}

void Blake3::add(base::ByteView input, Spread spread) {
  if (input.empty()) {
    return;
  }
  if (pending_len_ > 0) {
    const std::size_t take = std::min(PENDING_BYTES - pending_len_, input.size());
    std::memcpy(pending_.data() + pending_len_, input.data(), take);
    pending_len_ += take;
    input = input.subspan(take);
    if (input.empty()) {
      return;
    }
    // The batch is full and more input follows, so none of it is the root. What it held is
    // overwritten by what follows and wiped when the hasher goes away.
    hash_whole_chunks(tree_, pending_);
    pending_used_ = PENDING_BYTES;
    pending_len_ = 0;
  }
  if (input.size() > PENDING_BYTES) {
    // Whole subtrees straight from the input, as long as at least one byte stays behind: the
    // last chunk, and any subtree holding it, may be the root.
    const std::size_t behind = (input.size() - 1) % BLAKE3_CHUNK_LEN + 1;
    const base::ByteView whole = input.first(input.size() - behind);
    if (spread == Spread::OnThreads && whole.size() >= SPREAD_MIN_BYTES) {
      hash_whole_chunks_on_threads(tree_, whole);
    } else {
      hash_whole_chunks(tree_, whole);
    }
    input = input.last(behind);
  }
  std::memcpy(pending_.data(), input.data(), input.size());
  pending_len_ = input.size();
  pending_used_ = std::max(pending_used_, pending_len_);
}

std::array<std::uint8_t, BLAKE3_OUT_LEN> Blake3::finalize() const {
  std::array<std::uint8_t, BLAKE3_OUT_LEN> out{};
  finalize(out);
  return out;
}

void Blake3::finalize(std::span<std::uint8_t> out) const {
  root_output().root_bytes(out);
}

// Hashes `input`, whole chunks that follow the ones of `tree` and that more input follows, as
// the largest subtrees their position allows.
void Blake3::hash_whole_chunks(Tree& tree, base::ByteView input) const {
  assert(input.size() % BLAKE3_CHUNK_LEN == 0);
  while (!input.empty()) {
    const std::uint64_t chunks = next_subtree_chunks(tree.chunks_done, input.size());
    const std::size_t len = chunks * BLAKE3_CHUNK_LEN;
    push_subtree(tree, hash_subtree(input.first(len), tree.chunks_done, chunks), chunks);
    input = input.subspan(len);
  }
}

// As hash_whole_chunks, with the same subtrees, a round of them at a time hashed side by side
// and then merged in order.
void Blake3::hash_whole_chunks_on_threads(Tree& tree, base::ByteView input) const {
  assert(input.size() % BLAKE3_CHUNK_LEN == 0);
  struct Subtree {
    std::size_t offset = 0;
    std::uint64_t counter = 0;
    std::uint64_t chunks = 0;
  };
  std::array<Subtree, SPREAD_ROUND> round{};
  std::array<std::array<std::uint8_t, 32>, SPREAD_ROUND> cvs{};
  while (!input.empty()) {
    std::size_t count = 0;
    std::size_t planned = 0;
    std::uint64_t counter = tree.chunks_done;
    while (count < round.size() && planned < input.size()) {
      const std::uint64_t chunks = next_subtree_chunks(counter, input.size() - planned);
      round[count++] = Subtree{planned, counter, chunks};
      planned += chunks * BLAKE3_CHUNK_LEN;
      counter += chunks;
    }
    detail::run_parts(count, [&](std::size_t i) {
      const Subtree& subtree = round[i];
      cvs[i] = hash_subtree(input.subspan(subtree.offset, subtree.chunks * BLAKE3_CHUNK_LEN),
                            subtree.counter, subtree.chunks);
    });
    for (std::size_t i = 0; i < count; ++i) {
      push_subtree(tree, cvs[i], round[i].chunks);
    }
    input = input.subspan(planned);
  }
  secure_zero({cvs.front().data(), sizeof(cvs)});
}

// The last chunk (up to BLAKE3_CHUNK_LEN bytes, possibly none), chunk number `counter`: all
// blocks but its last compressed, the last left for the caller.
Blake3::Output Blake3::chunk_output(std::uint64_t counter, base::ByteView chunk) const {
  assert(chunk.size() <= BLAKE3_CHUNK_LEN);
  std::array<std::uint32_t, 8> cv = key_;
  std::uint8_t start = CHUNK_START;
  while (chunk.size() > BLAKE3_BLOCK_LEN) {
    compress_in_place(cv.data(), chunk.data(), BLAKE3_BLOCK_LEN, counter, flags_ | start);
    start = 0;
    chunk = chunk.subspan(BLAKE3_BLOCK_LEN);
  }
  Output out{cv,
             {},
             static_cast<std::uint8_t>(chunk.size()),
             counter,
             static_cast<std::uint8_t>(flags_ | CHUNK_END | start)};
  std::memcpy(out.block.data(), chunk.data(), chunk.size());
  wipe_words(cv);
  return out;
}

Blake3::Output Blake3::root_output() const {
  // The pending chunks before the last one are not the root; hashing them changes the tree,
  // so that happens on a copy.
  Tree tail = tree_;
  const std::size_t last_len = (pending_len_ + BLAKE3_CHUNK_LEN - 1) % BLAKE3_CHUNK_LEN + 1;
  const std::size_t before_last = pending_len_ > 0 ? pending_len_ - last_len : 0;
  hash_whole_chunks(tail, {pending_.data(), before_last});
  Output out =
      chunk_output(tail.chunks_done, {pending_.data() + before_last, pending_len_ - before_last});
  // Right to left: each stacked subtree is the left sibling of everything after it.
  for (std::size_t i = tail.cv_stack_len; i > 0; --i) {
    out = parent_output(tail.cv_stack[i - 1], out.chaining_value());
  }
  secure_zero({tail.cv_stack.front().data(), sizeof(tail.cv_stack)});
  return out;
}

Blake3::Output Blake3::parent_output(const std::array<std::uint8_t, 32>& left,
                                     const std::array<std::uint8_t, 32>& right) const {
  Output out{key_, {}, BLAKE3_BLOCK_LEN, 0, static_cast<std::uint8_t>(flags_ | PARENT)};
  std::memcpy(out.block.data(), left.data(), left.size());
  std::memcpy(out.block.data() + left.size(), right.data(), right.size());
  return out;
}

// The chaining value of `chunks` (a power of two, at most MAX_SUBTREE_CHUNKS) whole chunks
// starting at chunk number `counter`: all chunks in one batch, then each level of parents in
// one.
std::array<std::uint8_t, 32> Blake3::hash_subtree(base::ByteView input, std::uint64_t counter,
                                                  std::uint64_t chunks) const {
  // Levels alternate between the two buffers: 64, 16, 4, 1 values in one, 32, 8, 2 in the other.
  std::array<std::uint8_t, MAX_SUBTREE_CHUNKS * BLAKE3_CV_LEN> even{};
  std::array<std::uint8_t, MAX_SUBTREE_CHUNKS / 2 * BLAKE3_CV_LEN> odd{};
  std::uint8_t* level = even.data();
  std::uint8_t* above = odd.data();
  hash_many({.input = input.data(),
             .count = chunks,
             .blocks = BLAKE3_BLOCKS_PER_CHUNK,
             .key = key_.data(),
             .counter = counter,
             .counter_step = CounterStep::PerInput,
             .flags = flags_,
             .flags_start = CHUNK_START,
             .flags_end = CHUNK_END,
             .out = level});
  // Two neighbouring chaining values are one parent block, so a level is its own input.
  for (; chunks > 1; chunks /= 2) {
    hash_many({.input = level,
               .count = chunks / 2,
               .blocks = 1,
               .key = key_.data(),
               .counter = 0,
               .counter_step = CounterStep::None,
               .flags = static_cast<std::uint8_t>(flags_ | PARENT),
               .flags_start = 0,
               .flags_end = 0,
               .out = above});
    std::swap(level, above);
  }
  std::array<std::uint8_t, 32> cv{};
  std::memcpy(cv.data(), level, cv.size());
  secure_zero(even);
  secure_zero(odd);
  return cv;
}

// Stacks on `tree` the chaining value of `chunks` chunks that follow its own. Merging keeps
// one entry per set bit of the chunk count.
void Blake3::push_subtree(Tree& tree, const std::array<std::uint8_t, 32>& cv,
                          std::uint64_t chunks) const {
  assert(tree.cv_stack_len < MAX_DEPTH && "BLAKE3 input longer than 2^64 bytes");
  tree.cv_stack[tree.cv_stack_len++] = cv;
  tree.chunks_done += chunks;
  while (tree.cv_stack_len > static_cast<std::size_t>(std::popcount(tree.chunks_done))) {
    --tree.cv_stack_len;
    tree.cv_stack[tree.cv_stack_len - 1] =
        parent_output(tree.cv_stack[tree.cv_stack_len - 1], tree.cv_stack[tree.cv_stack_len])
            .chaining_value();
  }
}

void Blake3::wipe() {
  wipe_words(key_);
  secure_zero({tree_.cv_stack.front().data(), sizeof(tree_.cv_stack)});
  secure_zero(std::span(pending_).first(std::max(pending_used_, pending_len_)));
}

std::array<std::uint8_t, BLAKE3_OUT_LEN> blake3(base::ByteView data) {
  Blake3 hasher = Blake3::hasher();
  hasher.update_on_threads(data);
  return hasher.finalize();
}

std::array<std::uint8_t, BLAKE3_OUT_LEN>
blake3_keyed(std::span<const std::uint8_t, BLAKE3_KEY_LEN> key, base::ByteView data) {
  Blake3 hasher = Blake3::keyed(key);
  hasher.update_on_threads(data);
  return hasher.finalize();
}

std::array<std::uint8_t, BLAKE3_OUT_LEN> blake3_derive_key(std::string_view context,
                                                           base::ByteView material) {
  Blake3 hasher = Blake3::derive_key(context);
  hasher.update_on_threads(material);
  return hasher.finalize();
}

} // namespace quorvel::crypto
