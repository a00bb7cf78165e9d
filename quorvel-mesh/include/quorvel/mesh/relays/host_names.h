#pragma once
// Relay host names that keep resolving when DNS does not answer.
//
// Every endpoint and relay probe of a process looks relay hosts up through `Keeping`, which
// remembers the last good IPv4 and IPv6 answer of each host in one table per process and
// hands the remembered addresses out when a fresh lookup fails, runs out of time or comes back
// empty. Once a host has been resolved, a slow DNS server holds a lookup for at most
// KNOWN_HOST_LOOKUP_LIMIT. The agent and the network service mirror the table in the file
// `relay-addresses` of their state folder, so that a restart behind a broken DNS still
// reaches the relays; other programs keep it in memory only.
//
// The file holds one line per host, sorted by host name: the host, then each IPv4 and then
// each IPv6 address of its entry, separated by single spaces.

#include "quorvel/mesh/node/setup/node_runtime.h"

#include "quorvel/transport/dns/resolver.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

// The file in a state folder that mirrors the remembered addresses.
inline constexpr std::string_view KEPT_ADDRESSES_FILE = "relay-addresses";
// The most host names remembered; names beyond it are resolved but not kept.
inline constexpr std::size_t MAX_KEPT_HOSTS = 64;
// The time a fresh lookup gets when a remembered answer stands behind it, and when none does.
inline constexpr std::chrono::milliseconds KNOWN_HOST_LOOKUP_LIMIT{1'500};
inline constexpr std::chrono::milliseconds NEW_HOST_LOOKUP_LIMIT{5'000};
inline constexpr std::chrono::milliseconds TXT_LOOKUP_LIMIT{5'000};
// The log target of the table's file writes.
inline constexpr std::string_view HOST_NAMES_LOG_TARGET = "quorvel_mesh::host_names";
// The debug line of a file write that failed, before the error.
inline constexpr std::string_view KEEPING_WRITE_FAILED_TEXT = "keeping the addresses of relays: ";

// A host name as the table holds it: without trailing dots, ASCII letters in lower case.
std::string normalized_host_name(std::string_view host);

struct KeptEntry {
  std::vector<base::IpAddress> ipv4;
  std::vector<base::IpAddress> ipv6;
  friend bool operator==(const KeptEntry&, const KeptEntry&) = default;
};

// The remembered answers. One instance serves a process (`instance`); tests make their own.
// Thread-safe: lookups on any thread share it.
class KeptAddresses {
public:
  KeptAddresses() = default;
  KeptAddresses(const KeptAddresses&) = delete;
  KeptAddresses& operator=(const KeptAddresses&) = delete;

  static KeptAddresses& instance();

  // The remembered list of `family` for `host` (as the table holds it); empty when none.
  std::vector<base::IpAddress> remembered(const std::string& host, base::IpFamily family) const;
  // A state of the table that the file must be brought to.
  struct FileWrite {
    std::filesystem::path file;
    std::string text;
    std::uint64_t generation = 0;
  };

  // Takes `addresses` (not empty) as the list of their family for `host`. A host not yet held
  // is added only while fewer than MAX_KEPT_HOSTS are. When the list changed and a file was
  // loaded, gives the write that brings the file up to date, for the caller's blocking pool.
  [[nodiscard]] std::optional<FileWrite> remember(const std::string& host, base::IpFamily family,
                                                  std::vector<base::IpAddress> addresses);
  // Writes the file through a temporary file beside it and a rename, unless a later state
  // was written already. Blocks. A failure is logged at debug level and leaves no temporary
  // file; the table keeps its new lists either way.
  void write(const FileWrite& pending);
  // Adds the entries of the file at `path` for hosts not held yet (every line, however many
  // hosts the table holds; unreadable words skipped; a missing or unreadable file adds
  // nothing) and makes it the file that mirrors the table. Writes nothing.
  void load(const std::filesystem::path& path);

  std::map<std::string, KeptEntry> entries() const;

  // The file's text for `entries`.
  static std::string file_text(const std::map<std::string, KeptEntry>& entries);

private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::optional<std::filesystem::path> file_;
  std::map<std::string, KeptEntry> hosts_;
  // Counts the table's states that need writing, so that a write overtaken by a later one
  // is dropped.
  std::uint64_t generation_ = 0;

  // Taken only for the file's write and never together with mu_ held, so lookups that
  // only read the table never wait for the disk.
  std::mutex write_mu_;
  // Guarded by write_mu_.
  std::uint64_t written_generation_ = 0;
};

// The process-wide table's `load`: the agent and the network service call it before they
// bind their node, with KEPT_ADDRESSES_FILE in their state folder.
void load_kept_addresses(const std::filesystem::path& path);

// A resolver that answers host lookups from `kept` when the inner resolver cannot (see the
// top of this file). TXT lookups pass through with TXT_LOOKUP_LIMIT and are never kept.
class Keeping final : public transport::Resolver {
public:
  // `clock` and `kept` must outlive the resolver; the file writes of changed answers run on
  // `blocking`, and the lookup that brought the change waits for its write.
  Keeping(std::shared_ptr<transport::Resolver> inner, base::Clock& clock,
          boost::asio::any_io_executor blocking, KeptAddresses& kept = KeptAddresses::instance());

  // Fails only when the fresh lookup did (or ran out of its limit: kind TimedOut) and
  // nothing is remembered for the host; an empty fresh answer with nothing remembered is
  // given as it is.
  boost::asio::awaitable<base::Result<std::vector<base::IpAddress>>>
  lookup_ipv4(std::string host) override;
  boost::asio::awaitable<base::Result<std::vector<base::IpAddress>>>
  lookup_ipv6(std::string host) override;
  boost::asio::awaitable<base::Result<std::vector<std::string>>>
  lookup_txt(std::string name) override;
  // Passed to the inner resolver; the remembered addresses stay.
  void clear_cache() override;
  // A `Keeping` over the inner resolver started afresh, sharing the same table.
  std::shared_ptr<Resolver> reset() override;
  std::string_view describe() const override { return "Keeping"; }

private:
  boost::asio::awaitable<base::Result<std::vector<base::IpAddress>>>
  lookup_host(std::string host, base::IpFamily family);

  std::shared_ptr<transport::Resolver> inner_;
  base::Clock& clock_;
  boost::asio::any_io_executor blocking_;
  KeptAddresses& kept_;
};

// The resolver of a node's endpoint and of its relay probes: `Keeping` over the
// connectivity layer's standard resolver, whose system lookups run on `runtime.blocking`,
// with the limits on `runtime.clock`, sharing the process-wide table.
std::shared_ptr<transport::Resolver> build_relay_resolver(const NodeRuntime& runtime);

} // namespace quorvel::mesh
