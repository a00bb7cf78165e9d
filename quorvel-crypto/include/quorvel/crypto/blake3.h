#pragma once
// BLAKE3: one function that hashes, hashes under a key (a MAC) and derives keys, with output of
// any length.
//
// Input is cut into 1024-byte chunks, the leaves of a binary tree whose left subtrees always
// hold a power of two of chunks; each parent node hashes its two children's 32-byte chaining
// values, and the root, compressed with a running block counter, gives the output. Independent
// chunks and parents are compressed several at a time with SIMD where the CPU has it. The three
// modes differ only in the key the tree starts from and in a domain flag, so a plain hash, a
// keyed hash and a derived key of the same bytes are unrelated.

#include "quorvel/base/bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quorvel::crypto {

inline constexpr std::size_t BLAKE3_KEY_LEN = 32;
inline constexpr std::size_t BLAKE3_OUT_LEN = 32;

// An incremental hasher for input that arrives in pieces, such as a file read in blocks. Any
// split of the same bytes over update() calls gives the same output as one call with all of
// them. The hasher holds keyed and derived state, so it is wiped when it goes away.
class Blake3 {
public:
  // Plain hashing.
  static Blake3 hasher();
  // Keyed hashing under a 32-byte secret key.
  static Blake3 keyed(std::span<const std::uint8_t, BLAKE3_KEY_LEN> key);
  // Key derivation: `context` names the purpose of the key (hard-coded, unique to one use in
  // one application); the key material goes in through update(). Only the context is read
  // here; it need not outlive the call.
  static Blake3 derive_key(std::string_view context);

  Blake3(const Blake3&) = default;
  Blake3& operator=(const Blake3&) = default;
  ~Blake3();

  // Adds `input` after everything added before. Small pieces are gathered until a batch of
  // chunks can be compressed side by side, so a stream in pieces of a few KiB hashes nearly as
  // fast as one call with all of it.
  void update(base::ByteView input);
  // The same as update(), but the subtrees of a large input (256 KiB and more at once) are
  // hashed on several cores: for a whole buffer in hand, such as a file's content. Input in
  // small pieces gains nothing from it.
  void update_on_threads(base::ByteView input);

  // The 32-byte output. The hasher is not changed: more input may follow, and finalizing
  // again gives the output of everything added by then.
  std::array<std::uint8_t, BLAKE3_OUT_LEN> finalize() const;
  // Fills all of `out` (any length, also none) with output. A shorter output is a prefix of a
  // longer one, so the first 32 bytes equal finalize().
  void finalize(std::span<std::uint8_t> out) const;

private:
  struct Output;
  // Depth of the chaining-value stack: 2^54 chunks of 1024 bytes is 2^64 bytes of input.
  static constexpr std::size_t MAX_DEPTH = 54;
  // Input held back until it fills a batch: as many chunks as one update hashes at a time
  // when it is given them at once, so that input in pieces is hashed in the same batches of
  // chunks and of their parents.
  static constexpr std::size_t PENDING_CHUNKS = 64;
  static constexpr std::size_t PENDING_BYTES = PENDING_CHUNKS * 1024;

  // The complete subtrees over the chunks hashed so far.
  struct Tree {
    // Chunks hashed so far, which is also the counter of the first pending chunk.
    std::uint64_t chunks_done = 0;
    // Chaining values of the complete subtrees covering those chunks, largest first: one per
    // set bit of chunks_done, of 2^bit chunks each. Adjacent subtrees of equal size merge as
    // soon as they appear, since more input is known to follow and neither is the root.
    std::array<std::array<std::uint8_t, 32>, MAX_DEPTH> cv_stack{};
    std::uint8_t cv_stack_len = 0;
  };

  // Whether whole subtrees of a large input go to the hashing helper threads.
  enum class Spread { CallerOnly, OnThreads };

  Blake3(const std::array<std::uint32_t, 8>& key, std::uint8_t flags);

  void add(base::ByteView input, Spread spread);
  void hash_whole_chunks(Tree& tree, base::ByteView input) const;
  void hash_whole_chunks_on_threads(Tree& tree, base::ByteView input) const;
  Output chunk_output(std::uint64_t counter, base::ByteView chunk) const;
  Output root_output() const;
  Output parent_output(const std::array<std::uint8_t, 32>& left,
                       const std::array<std::uint8_t, 32>& right) const;
  std::array<std::uint8_t, 32> hash_subtree(base::ByteView input, std::uint64_t counter,
                                            std::uint64_t chunks) const;
  void push_subtree(Tree& tree, const std::array<std::uint8_t, 32>& cv, std::uint64_t chunks) const;
  void wipe();

  // Set once: the key words the tree starts from and the mode's domain flag.
  std::array<std::uint32_t, 8> key_;
  std::uint8_t flags_;

  Tree tree_;

  // The input after the chunks of tree_, not hashed yet: it holds the last chunk so far, which
  // is hashed only once more input shows it is not the root. Only its first pending_len_ bytes
  // are read, and it is left uninitialised beyond what it ever held (pending_used_, the most),
  // so that a hasher for a short input costs no more than that input.
  std::array<std::uint8_t, PENDING_BYTES> pending_;
  std::size_t pending_len_ = 0;
  std::size_t pending_used_ = 0;
};

// One-shot forms of the three modes with the 32-byte output, through update_on_threads().
// `material` is the key material from which a key for `context` is derived.
std::array<std::uint8_t, BLAKE3_OUT_LEN> blake3(base::ByteView data);
std::array<std::uint8_t, BLAKE3_OUT_LEN>
blake3_keyed(std::span<const std::uint8_t, BLAKE3_KEY_LEN> key, base::ByteView data);
std::array<std::uint8_t, BLAKE3_OUT_LEN> blake3_derive_key(std::string_view context,
                                                           base::ByteView material);

} // namespace quorvel::crypto
