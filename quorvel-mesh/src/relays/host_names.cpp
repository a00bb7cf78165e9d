/*
 * Looks up relay host names and falls back on remembered addresses when the inner resolver fails,
 * runs out of time or answers with nothing. A lookup copies the remembered list first, asks the
 * inner resolver under a time limit, and stores a usable answer in a table shared by lookups. Once
 * a file has been loaded, each change to the table also produces a numbered snapshot, which is
 * written on the blocking executor. The table and the file writes have separate mutexes, so a slow
 * disk does not hold up readers of the table.
 */
#include "quorvel/mesh/relays/host_names.h"

#include "quorvel/transport/dns/standard_resolver.h"

#include "quorvel/proto/exchange.h"

#include "quorvel/sys/process_id.h"
#include "quorvel/sys/state_file.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <system_error>
#include <utility>

namespace quorvel::mesh {

namespace {

using Addresses = std::vector<base::IpAddress>;

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// Runs of blanks count as one separator and never give empty words: "a  b\t" gives "a" and "b".
// The views point into `line`, which must outlive them.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && is_blank(line[at])) {
      ++at;
    }
    std::size_t end = at;
    while (end < line.size() && !is_blank(line[end])) {
      ++end;
    }
    if (end > at) {
      words.push_back(line.substr(at, end - at));
    }
    at = end;
  }
  return words;
}

Addresses& list_of(KeptEntry& entry, base::IpFamily family) {
  return family == base::IpFamily::V4 ? entry.ipv4 : entry.ipv6;
}

} // namespace

// Drops every trailing dot and lower-cases, so "Relay.Test." and "relay.test" share one table
// entry.
std::string normalized_host_name(std::string_view host) {
  while (!host.empty() && host.back() == '.') {
    host.remove_suffix(1);
  }
  return base::ascii_lower(host);
}

KeptAddresses& KeptAddresses::instance() {
  static KeptAddresses table;
  return table;
}

Addresses KeptAddresses::remembered(const std::string& host, base::IpFamily family) const {
  std::lock_guard lock(mu_);
  auto found = hosts_.find(host);
  if (found == hosts_.end()) {
    return {};
  }
  return family == base::IpFamily::V4 ? found->second.ipv4 : found->second.ipv6;
}

// Returns the write to be done instead of doing it, so that no file work happens under `mu_`.
// Nothing is returned when the table is full, the list is unchanged or no file has been loaded.
std::optional<KeptAddresses::FileWrite>
KeptAddresses::remember(const std::string& host, base::IpFamily family, Addresses addresses) {
  std::lock_guard lock(mu_);
  auto found = hosts_.find(host);
  if (found == hosts_.end()) {
    // A full table turns away new hosts only; known hosts still get their new addresses.
    if (hosts_.size() >= MAX_KEPT_HOSTS) {
      return std::nullopt;
    }
    found = hosts_.emplace(host, KeptEntry{}).first;
  }
  Addresses& list = list_of(found->second, family);
  // Another order is another answer: the order is the one the inner resolver prefers.
  if (list == addresses) {
    return std::nullopt;
  }
  list = std::move(addresses);
  if (!file_) {
    return std::nullopt;
  }
  // Text and number are both taken under `mu_`, so a higher generation always holds the later
  // table.
  return FileWrite{*file_, file_text(hosts_), ++generation_};
}

void KeptAddresses::write(const FileWrite& pending) {
  std::lock_guard lock(write_mu_);
  // Writes can arrive out of order. If snapshot 6 is written before 5 gets the lock, 5 is dropped,
  // because 6 already contains its change.
  if (pending.generation <= written_generation_) {
    return;
  }
  written_generation_ = pending.generation;
  const std::filesystem::path& file = pending.file;
  const std::string& text = pending.text;
  // The text goes to a file beside the target and is then renamed over it, so a failed write
  // leaves the old contents in place. The process id keeps two processes off the same temporary
  // file: for id 4711, "hosts.txt" gives "hosts.4711.new".
  std::filesystem::path temporary = file;
  temporary.replace_extension(fmt::format("{}.new", sys::current_process_id()));
  auto written =
      sys::create_and_write_file(temporary, base::as_bytes(text), sys::FileSecrecy::Plain);
  std::error_code renamed;
  if (written) {
    std::filesystem::rename(temporary, file, renamed);
  }
  if (!written || renamed) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    const std::string reason = !written ? written.error().chain_text()
                                        : fmt::format("renaming {} to {}: {}", temporary.string(),
                                                      file.string(), renamed.message());
    base::log::write(base::log::Level::Debug, HOST_NAMES_LOG_TARGET,
                     fmt::format("{}{}", KEEPING_WRITE_FAILED_TEXT, reason));
  }
}

void KeptAddresses::load(const std::filesystem::path& path) {
  // A missing or unreadable file counts as empty, and its path is still kept, so a later change
  // can create it.
  auto content = sys::read_file(path);
  const std::string text = content ? std::string(content->begin(), content->end()) : "";
  std::lock_guard lock(mu_);
  std::size_t at = 0;
  // Every line counts: only `remember` keeps the table within MAX_KEPT_HOSTS.
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    auto words = words_of(line);
    if (words.empty()) {
      continue;
    }
    std::string host = base::ascii_lower(words.front());
    // The first entry wins, over repeated lines and over the file when the table already has the
    // host.
    if (hosts_.contains(host)) {
      continue;
    }
    KeptEntry entry;
    // Words that do not parse as addresses are skipped; the host is kept even if no address is
    // left.
    for (std::string_view word : std::span(words).subspan(1)) {
      auto address = base::IpAddress::parse(word);
      if (address) {
        list_of(entry, address->family()).push_back(*address);
      }
    }
    hosts_.emplace(std::move(host), std::move(entry));
  }
  // Set under the same lock as the merge, so no snapshot can replace the file before its old
  // entries are in the table.
  file_ = path;
}

std::map<std::string, KeptEntry> KeptAddresses::entries() const {
  std::lock_guard lock(mu_);
  return hosts_;
}

// One line per host: the name, then IPv4, then IPv6 addresses. No family marker is needed, since
// load() sorts them by parsing, and the order within a family survives.
std::string KeptAddresses::file_text(const std::map<std::string, KeptEntry>& entries) {
  std::string text;
  for (const auto& [host, entry] : entries) {
    text += host;
    for (const auto* list : {&entry.ipv4, &entry.ipv6}) {
      for (const base::IpAddress& address : *list) {
        text += ' ';
        text += address.to_string();
      }
    }
    text += '\n';
  }
  return text;
}

void load_kept_addresses(const std::filesystem::path& path) {
  KeptAddresses::instance().load(path);
}

Keeping::Keeping(std::shared_ptr<transport::Resolver> inner, base::Clock& clock,
                 boost::asio::any_io_executor blocking, KeptAddresses& kept)
    : inner_(std::move(inner)), clock_(clock), blocking_(std::move(blocking)), kept_(kept) {}

boost::asio::awaitable<base::Result<Addresses>> Keeping::lookup_ipv4(std::string host) {
  return lookup_host(std::move(host), base::IpFamily::V4);
}

boost::asio::awaitable<base::Result<Addresses>> Keeping::lookup_ipv6(std::string host) {
  return lookup_host(std::move(host), base::IpFamily::V6);
}

boost::asio::awaitable<base::Result<Addresses>> Keeping::lookup_host(std::string host,
                                                                     base::IpFamily family) {
  const std::string name = normalized_host_name(host);
  Addresses remembered = kept_.remembered(name, family);
  // The limit depends on whether there is a remembered list to fall back on.
  const auto limit = remembered.empty() ? NEW_HOST_LOOKUP_LIMIT : KNOWN_HOST_LOOKUP_LIMIT;
  // Each operation is made before its co_await: g++ 12 destroys twice an argument copied into
  // a coroutine within a co_await expression.
  auto fresh = family == base::IpFamily::V4 ? inner_->lookup_ipv4(name) : inner_->lookup_ipv6(name);
  auto limited = proto::with_time_limit(
      clock_, limit, std::move(fresh),
      fmt::format("looking up {}: no answer within {} ms", name, limit.count()));
  base::Result<Addresses> answer = co_await std::move(limited);
  // An empty answer is treated like a failure: it does not overwrite remembered addresses.
  if (answer && !answer->empty()) {
    if (auto pending = kept_.remember(name, family, *answer)) {
      // The lambda refers to the table, which must outlive the write. The answer is handed out
      // only after the write has ended, whether or not it succeeded.
      auto write = [&kept = kept_, pending = std::move(*pending)] {
        kept.write(pending);
      };
      co_await base::run_blocking(blocking_, std::move(write));
    }
    co_return answer;
  }
  // The lookup's error is dropped here; callers see it only when nothing is remembered for this
  // family.
  if (!remembered.empty()) {
    co_return remembered;
  }
  co_return answer;
}

boost::asio::awaitable<base::Result<std::vector<std::string>>>
Keeping::lookup_txt(std::string name) {
  auto fresh = inner_->lookup_txt(name); // made before the co_await, as in lookup_host
  auto limited =
      proto::with_time_limit(clock_, TXT_LOOKUP_LIMIT, std::move(fresh),
                             fmt::format("looking up the TXT records of {}: no answer within {} ms",
                                         name, TXT_LOOKUP_LIMIT.count()));
  co_return co_await std::move(limited);
}

void Keeping::clear_cache() {
  inner_->clear_cache();
}

// Only the inner resolver is replaced. The new object uses the same table, so remembered addresses
// survive a reset.
std::shared_ptr<transport::Resolver> Keeping::reset() {
  return std::make_shared<Keeping>(inner_->reset(), clock_, blocking_, kept_);
}

std::shared_ptr<transport::Resolver> build_relay_resolver(const NodeRuntime& runtime) {
  transport::StandardResolverConfig config;
  config.clock = runtime.clock;
  return std::make_shared<Keeping>(
      transport::StandardResolver::create(runtime.blocking, std::move(config)), *runtime.clock,
      runtime.blocking);
}

} // namespace quorvel::mesh
