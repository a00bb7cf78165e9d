#pragma once
// Keeping the block lists of the settings: each list loaded from its saved file at start, then
// downloaded when the file is older than a day (or missing) while the network's servers answer,
// saved, and refreshed every hour (10 minutes after a pass in which a list failed). Lists the
// settings drop go from the set and from the folder at once.
//
// Files: `block-lists/<first 32 hex digits of the BLAKE3 of the web address>.txt` in the state
// folder, written through a ".part" file, flushed and renamed.

#include "quorvel/network/lists/block_list_set.h"

#include "quorvel/mesh/upstream/upstream_tls.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/socket_address.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::network {

inline constexpr std::size_t LONGEST_BLOCK_LIST = 16'777'216;
inline constexpr std::chrono::seconds BLOCK_LIST_DOWNLOAD_TIME{120};
inline constexpr std::chrono::hours BLOCK_LIST_FRESH_FOR{24};
inline constexpr std::chrono::seconds BLOCK_LIST_PAUSE{3600};
inline constexpr std::chrono::seconds BLOCK_LIST_PAUSE_AFTER_FAILURE{600};
inline constexpr std::string_view BLOCK_LIST_USER_AGENT = "quorvel";

inline constexpr std::string_view USING_BLOCK_LIST = "using the block list {}";
inline constexpr std::string_view BLOCK_LIST_FAILED = "the block list {}: {}";
inline constexpr std::string_view BLOCK_LIST_NOT_FETCHED =
    "The block list {} could not be fetched: {}.";
inline constexpr std::string_view BLOCK_LIST_NOT_SAVED = "could not save a block list: {}";
inline constexpr std::string_view NO_NAMES_IN_LIST = "there are no names in it";
inline constexpr std::string_view STARTING_WEB_CLIENT = "starting the web client";

std::filesystem::path block_list_file_path(const std::filesystem::path& folder,
                                           std::string_view web_address);
base::Result<void> save_block_list_file(const std::filesystem::path& folder,
                                        const std::filesystem::path& path, std::string_view bytes);
// Deletes every entry of `folder` that is not the file of one of `lists`.
void remove_stale_block_list_files(const std::filesystem::path& folder,
                                   const std::vector<std::string>& lists);

// What the resolver task asks of the block-list task.
struct BlockListWish {
  std::vector<std::string> lists;
  // The network's servers answer; nothing is downloaded otherwise.
  bool answering = false;
  friend bool operator==(const BlockListWish&, const BlockListWish&) = default;
};

// The public addresses of a list's host, through the private resolver.
using ResolveHost =
    std::function<boost::asio::awaitable<base::Result<std::vector<base::SocketAddress>>>(
        std::string)>;

struct BlockListTaskInputs {
  std::optional<std::filesystem::path> state_folder;
  BlockListSet* set = nullptr;
  std::shared_ptr<base::WatchValue<BlockListWish>> wish;
  ResolveHost resolve_host;
  // Whom the list servers' certificates may chain to, and the groups offered: those of the
  // upstream DNS servers.
  std::shared_ptr<const mesh::UpstreamTls> tls;
  boost::asio::thread_pool* blocking = nullptr;
  base::Clock* clock = nullptr;
};

// Installs the list when it holds names; logs USING_BLOCK_LIST then.
boost::asio::awaitable<bool> load_block_list(BlockListSet& set, boost::asio::thread_pool& blocking,
                                             std::string web_address, std::string bytes);

// Runs until the wish watch is closed or the task is stopped.
boost::asio::awaitable<base::Result<void>> run_block_list_task(BlockListTaskInputs inputs);

} // namespace quorvel::network
