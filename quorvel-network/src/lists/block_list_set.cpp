/*
 * Answers whether a name is blocked by any of several lists, keeping only keyed 64-bit hashes of
 * the names. read_block_list_text turns a list's text into sorted hashes, install stores them
 * under the list's web address, and name_is_blocked looks names up by binary search. The keys are
 * random for each set, so a text must be read with the same set that its hashes are installed in.
 * A shared lock covers lookups and an exclusive one covers changes to the entries; hash_name needs
 * neither, as it reads only the keys.
 */
#include "quorvel/network/lists/block_list_set.h"

#include "quorvel/crypto/random.h"

#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/private_tld.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/ip_address.h"
#include "quorvel/base/log.h"

#include <algorithm>
#include <array>
#include <mutex>

namespace quorvel::network {
namespace {

crypto::SipHashKey random_keys() {
  std::array<std::uint8_t, 16> bytes{};
  crypto::random_bytes(bytes);
  crypto::SipHashKey keys;
  // Reads the bytes as two little-endian numbers: going from 7 down to 0 leaves bytes[0] as the
  // lowest byte of k0 and bytes[8] as the lowest of k1.
  for (int i = 7; i >= 0; --i) {
    keys.k0 = keys.k0 << 8 | bytes[static_cast<std::size_t>(i)];
    keys.k1 = keys.k1 << 8 | bytes[static_cast<std::size_t>(i) + 8];
  }
  return keys;
}

// The hashes must be in ascending order, as sort_unique leaves them; otherwise the search can miss
// one that is there.
bool holds(const std::vector<std::uint64_t>& sorted, std::uint64_t hash) {
  return std::ranges::binary_search(sorted, hash);
}

// Sorting comes first because std::unique removes only equal neighbours. Afterwards the size is
// the number of distinct hashes.
void sort_unique(std::vector<std::uint64_t>& hashes) {
  std::ranges::sort(hashes);
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  hashes.shrink_to_fit();
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The words are views into the text and must not outlive it. Runs of white space do not produce
// empty words.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_space(text[at])) {
      ++at;
    }
    std::size_t end = at;
    while (end < text.size() && !is_space(text[end])) {
      ++end;
    }
    if (end > at) {
      words.push_back(text.substr(at, end - at));
    }
    at = end;
  }
  return words;
}

} // namespace

BlockListSet::BlockListSet() : keys_(random_keys()) {}

// Reading a list and looking up a name both come through here, so the added 0xff byte is the same
// on both sides. The bytes are hashed as they are, so names must be spelled in the form
// parse_outside_domain_name gives.
std::uint64_t BlockListSet::hash_name(std::string_view name) const {
  base::Bytes bytes(name.begin(), name.end());
  bytes.push_back(0xff);
  return crypto::siphash_1_3(keys_, bytes);
}

// Tests the whole name against the exact names, then the name and each parent against those that
// cover subdomains. For a.ads.example the second part tries a.ads.example, ads.example and
// example, so an entry for ads.example blocks itself and everything below it.
bool BlockListSet::name_is_blocked(std::string_view name) const {
  std::shared_lock lock(mu_);
  if (std::ranges::all_of(entries_, [](const Entry& entry) { return entry.hashes.empty(); })) {
    return false;
  }
  const std::uint64_t whole = hash_name(name);
  if (std::ranges::any_of(
          entries_, [&](const Entry& entry) { return holds(entry.hashes.exact_names, whole); })) {
    return true;
  }
  std::string_view candidate = name;
  for (;;) {
    const std::uint64_t hash = hash_name(candidate);
    if (std::ranges::any_of(entries_, [&](const Entry& entry) {
          return holds(entry.hashes.names_with_subdomains, hash);
        })) {
      return true;
    }
    const std::size_t dot = candidate.find('.');
    if (dot == std::string_view::npos) {
      return false;
    }
    candidate.remove_prefix(dot + 1);
  }
}

// May add an entry, so the caller must hold the exclusive lock, and the reference must be used
// only while it is held.
BlockListSet::Entry& BlockListSet::entry_locked(std::string_view web_address) {
  auto found = std::ranges::find(entries_, web_address, &Entry::web_address);
  if (found != entries_.end()) {
    return *found;
  }
  return entries_.emplace_back(Entry{std::string(web_address), {}, std::nullopt});
}

void BlockListSet::install(std::string_view web_address, BlockListHashes hashes) {
  std::unique_lock lock(mu_);
  Entry& entry = entry_locked(web_address);
  entry.hashes = std::move(hashes);
  entry.problem.reset();
}

// The hashes are left alone, so a list that fails to load again goes on blocking with what it had.
// A list not seen before gets an entry with a problem and no names.
void BlockListSet::mark_failed(std::string_view web_address, std::string problem) {
  std::unique_lock lock(mu_);
  entry_locked(web_address).problem = std::move(problem);
}

void BlockListSet::keep_configured(const std::vector<std::string>& web_addresses) {
  std::unique_lock lock(mu_);
  std::erase_if(entries_, [&](const Entry& entry) {
    return std::ranges::find(web_addresses, entry.web_address) == web_addresses.end();
  });
}

std::size_t BlockListSet::names_of(std::string_view web_address) const {
  std::shared_lock lock(mu_);
  auto found = std::ranges::find(entries_, web_address, &Entry::web_address);
  return found == entries_.end() ? 0 : found->hashes.size();
}

// A name that is on two lists is counted once for each of them.
BlockListStatus BlockListSet::status() const {
  std::shared_lock lock(mu_);
  BlockListStatus status;
  for (const Entry& entry : entries_) {
    status.names += entry.hashes.size();
    if (entry.problem) {
      status.problems.push_back(*entry.problem);
    }
  }
  return status;
}

std::optional<std::string> parse_outside_domain_name(std::string_view word) {
  base::Result<std::string> name = proto::normalize_dns_name(word);
  if (!name || name->find('.') == std::string::npos) {
    return std::nullopt;
  }
  const std::string_view tld = proto::PRIVATE_TLD;
  // The dot before the suffix has to be checked: if the private suffix were lan, my.lan would be
  // turned away but my.wlan kept.
  if (*name == tld || (name->size() > tld.size() && name->ends_with(tld) &&
                       (*name)[name->size() - tld.size() - 1] == '.')) {
    return std::nullopt;
  }
  return std::move(*name);
}

// Understands three kinds of line: ||name^, an address followed by names, and a plain name. Words
// that are not usable outside names are passed over without a message.
BlockListHashes read_block_list_text(std::string_view text, const BlockListSet& set) {
  BlockListHashes read;
  auto add = [&](std::vector<std::uint64_t>& to, std::string_view word) {
    if (std::optional<std::string> name = parse_outside_domain_name(word)) {
      to.push_back(set.hash_name(*name));
    }
  };
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // The limit is tested before each line and counts duplicates, as they are removed only at the
    // end. A line with several names can therefore go a little past it. What was read so far is
    // kept.
    if (read.size() > MAX_BLOCK_LIST_NAMES - 1) {
      base::log::Logger(std::string(LISTS_LOG_TARGET))
          .warn(fmt::runtime(BLOCK_LIST_TOO_LONG), MAX_BLOCK_LIST_NAMES);
      break;
    }
    line = base::trim_ascii_white_space(line);
    if (line.starts_with("||")) {
      if (line.size() > 2 && line.back() == '^') {
        // Drops the two bars and the closing mark: ||ads.example^ has 14 characters, and the 11
        // from position 2 are ads.example. Lines with more after the mark are skipped, not read as
        // plain names.
        add(read.names_with_subdomains, line.substr(2, line.size() - 3));
      }
      continue;
    }
    line = line.substr(0, line.find('#'));
    const std::vector<std::string_view> words = split_words(line);
    if (words.empty()) {
      continue;
    }
    if (base::IpAddress::parse(words.front())) {
      for (std::size_t i = 1; i < words.size(); ++i) {
        add(read.exact_names, words[i]);
      }
      continue;
    }
    // Only the first word counts here. A leading *. is removed because a plain name already covers
    // its subdomains.
    std::string_view first = words.front();
    while (first.starts_with("*.")) {
      first.remove_prefix(2);
    }
    add(read.names_with_subdomains, first);
  }
  sort_unique(read.exact_names);
  sort_unique(read.names_with_subdomains);
  return read;
}

} // namespace quorvel::network
