#pragma once
// The names of the network's block lists, as the resolver asks them.
//
// Each list is kept as two sorted lists of keyed 64-bit hashes (SipHash-1-3 of the name's
// bytes followed by 0xFF, under keys drawn when the set is made): names blocked by themselves
// (the hosts-file form "0.0.0.0 ads.example.com") and names blocked with everything under them
// (a plain "example.com", "*.example.com" or "||example.com^"). Two names with one hash are
// not told apart; at 8 bytes a name, half a million names fit in 4 MB.

#include "quorvel/crypto/siphash.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::network {

inline constexpr std::string_view LISTS_LOG_TARGET = "quorvel_network::lists";
// With MAX_BLOCK_LIST_NAMES in its place.
inline constexpr std::string_view BLOCK_LIST_TOO_LONG =
    "a block list has more than {} names; the rest is not used";
inline constexpr std::size_t MAX_BLOCK_LIST_NAMES = 500'000;

struct BlockListHashes {
  std::vector<std::uint64_t> exact_names;
  std::vector<std::uint64_t> names_with_subdomains;
  std::size_t size() const { return exact_names.size() + names_with_subdomains.size(); }
  bool empty() const { return size() == 0; }
};

struct BlockListStatus {
  // Over every list; a name on two lists counts twice.
  std::size_t names = 0;
  // The problems of the lists that have one, in list order.
  std::vector<std::string> problems;
};

class BlockListSet {
public:
  // Draws its hash keys from the system's random source.
  BlockListSet();
  explicit BlockListSet(crypto::SipHashKey keys) : keys_(keys) {}

  const crypto::SipHashKey& hash_keys() const { return keys_; }
  std::uint64_t hash_name(std::string_view name) const;

  // `name` in the resolver's form (lower case, no final dot).
  bool name_is_blocked(std::string_view name) const;
  // Replaces the names of the list at `web_address` (appending it when new) and clears its
  // problem.
  void install(std::string_view web_address, BlockListHashes hashes);
  // Sets the list's problem; its names stay.
  void mark_failed(std::string_view web_address, std::string problem);
  // Drops the lists that `web_addresses` does not name.
  void keep_configured(const std::vector<std::string>& web_addresses);
  // The number of hashes the list at `web_address` holds; 0 for one the set does not have.
  std::size_t names_of(std::string_view web_address) const;
  BlockListStatus status() const;

private:
  struct Entry {
    std::string web_address;
    BlockListHashes hashes;
    std::optional<std::string> problem;
  };
  Entry& entry_locked(std::string_view web_address); // needs mu_ written

  const crypto::SipHashKey keys_;
  mutable std::shared_mutex mu_;
  // Guarded by mu_, in the order the lists were first installed or failed.
  std::vector<Entry> entries_;
};

// A name of a list that can be blocked: normalised as DNS names are, with a dot, and not a
// name of the private networks. Nothing otherwise.
std::optional<std::string> parse_outside_domain_name(std::string_view word);

// Reads a list's lines: "||name^" filters, hosts-file lines (an address, then names), and plain
// domain lines (leading "*." dropped); "#" starts a comment outside filters. Reading stops,
// with the warning BLOCK_LIST_TOO_LONG once, when more than 499,999 names are held. Never fails.
BlockListHashes read_block_list_text(std::string_view text, const BlockListSet& set);

} // namespace quorvel::network
