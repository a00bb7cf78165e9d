/*
 * Keeps the set of blocked names filled from the configured web lists, with a copy of each on disk
 * when there is a state folder. run_block_list_task watches a wish: it drops what is no longer
 * configured, then races a pass of refresh_block_lists and its pause against a change of the wish,
 * and starts over when either ends. A pass first loads a saved copy for a list that has no names
 * in the set, then downloads unless that copy is fresh. Parsing, HTTP and saving run on the
 * blocking pool.
 */
#include "quorvel/network/lists/block_list_task.h"

#include "quorvel/mesh/upstream/upstream_tls.h"

#include "quorvel/web/http/http_client.h"
#include "quorvel/web/transfer/transfer_failure.h"

#include "quorvel/crypto/blake3.h"

#include "quorvel/sys/data_file.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/system_error.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fstream>
#include <iterator>
#include <system_error>

namespace quorvel::network {
namespace {

namespace fs = std::filesystem;
using boost::asio::experimental::awaitable_operators::operator||;

base::log::Logger lists_log() {
  return base::log::Logger(std::string(LISTS_LOG_TARGET));
}

bool is_fresh(const fs::path& path) {
  std::error_code error;
  // A file whose time cannot be read counts as stale, and so does one dated in the future:
  // otherwise a clock set back would keep it fresh until the time had caught up.
  const fs::file_time_type written = fs::last_write_time(path, error);
  if (error) {
    return false;
  }
  const fs::file_time_type now = fs::file_time_type::clock::now();
  return written <= now && now - written < BLOCK_LIST_FRESH_FOR;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The host and port of a list's address as the settings keep it ("https://host[:port]/...").
std::pair<std::string, std::uint16_t> host_and_port(std::string_view address) {
  std::string_view rest = address.substr(address.find("://") + 3);
  rest = rest.substr(0, rest.find('/'));
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) {
    return {std::string(rest), 443};
  }
  return {std::string(rest.substr(0, colon)),
          static_cast<std::uint16_t>(std::stoi(std::string(rest.substr(colon + 1))))};
}

// Invalid UTF-8 read as U+FFFD, as the text of a list is.
std::string as_text(std::string bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // The top bits of the lead byte give the length of the sequence: 0xC3 >> 5 is 6, so 2 bytes. A
    // stray continuation byte such as 0x80 matches no case and gives 0, which the next test
    // refuses.
    const std::size_t length = lead < 0x80         ? 1
                               : (lead >> 5) == 6  ? 2
                               : (lead >> 4) == 14 ? 3
                               : (lead >> 3) == 30 ? 4
                                                   : 0;
    // The bound is tested before the loop reads on, so a sequence cut off by the end of the input
    // is not read past it.
    bool valid = length > 0 && i + length <= bytes.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(bytes[i + k]) & 0xc0) == 0x80;
    }
    if (!valid) {
      text += "\xef\xbf\xbd";
      // Only the lead byte is given up, and what follows is judged anew: the bytes C3 41 become
      // U+FFFD and then "A".
      ++i;
      continue;
    }
    text.append(bytes, i, length);
    i += length;
  }
  return text;
}

// Blocking work as named function objects: g++ 12 destroys twice the captures of a lambda made
// inside a coroutine, and a temporary handed on within a co_await expression.
struct ReadListText {
  // Borrowed, unlike the bytes: the set must outlive the call on the blocking pool.
  const BlockListSet* set;
  std::string bytes;
  BlockListHashes operator()() const { return read_block_list_text(as_text(bytes), *set); }
};
struct SendRequest {
  web::HttpRequest request;
  base::Result<web::HttpResponse> operator()() const { return web::http_request(request); }
};

boost::asio::awaitable<base::Result<std::string>> download(const BlockListTaskInputs& inputs,
                                                           const std::string& address) {
  if (!inputs.tls || !inputs.tls->context) {
    co_return std::unexpected(base::Error("no TLS settings").context(STARTING_WEB_CLIENT));
  }
  const auto [host, port] = host_and_port(address);
  base::Result<std::vector<base::SocketAddress>> addresses = co_await inputs.resolve_host(host);
  if (!addresses) {
    co_return std::unexpected(std::move(addresses.error()));
  }
  web::HttpRequest request;
  request.url = address;
  request.user_agent = std::string(BLOCK_LIST_USER_AGENT);
  request.tls_setup = [tls = inputs.tls](ssl_ctx_st* context) {
    return mesh::apply_upstream_tls(*tls, context);
  };
  request.time_limit = BLOCK_LIST_DOWNLOAD_TIME;
  request.max_body = LONGEST_BLOCK_LIST;
  // Only the addresses the private resolver found for the host are used; redirects are not
  // followed, so a redirect cannot lead past them.
  for (const base::SocketAddress& found : *addresses) {
    request.resolve.push_back(web::pinned_address(host, port, found.ip));
  }
  SendRequest work{std::move(request)};
  base::Result<web::HttpResponse> response =
      co_await base::run_blocking(*inputs.blocking, std::move(work));
  if (!response) {
    const auto* failure = response.error().reason<web::TransferFailure>();
    // A body over the limit gets a message that names the limit; other transfer failures are
    // passed on as they came.
    if (failure != nullptr && failure->cause == web::TransferFailure::Cause::BodyTooLarge) {
      co_return std::unexpected(
          base::Error(base::refusal_text(web::MORE_THAN_BYTES, LONGEST_BLOCK_LIST)));
    }
    co_return std::unexpected(std::move(response.error()));
  }
  // Without this check the text of an error page would be parsed and saved as if it were the list.
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(
        base::Error(base::refusal_text(web::SERVER_SENDS_INSTEAD, response->status_text())));
  }
  co_return std::move(response->body);
}

// One pass over the lists; gives the pause before the next one.
boost::asio::awaitable<std::chrono::seconds>
refresh_block_lists(const BlockListTaskInputs& inputs, const std::optional<fs::path>& folder,
                    const BlockListWish& wish) {
  // One failed list sets the pause for the whole pass; lists that succeed after it do not set it
  // back.
  std::chrono::seconds pause = BLOCK_LIST_PAUSE;
  for (const std::string& address : wish.lists) {
    const std::optional<fs::path> path =
        folder ? std::optional(block_list_file_path(*folder, address)) : std::nullopt;
    const bool fresh = path && is_fresh(*path);
    // A saved copy is loaded whatever its age, so an old list serves until the download below
    // replaces it.
    if (inputs.set->names_of(address) == 0 && path) {
      if (std::optional<std::string> saved = read_file(*path)) {
        co_await load_block_list(*inputs.set, *inputs.blocking, address, std::move(*saved));
      }
    }
    // A fresh file counts only if it gave names; one that is empty or unreadable is downloaded
    // again. While wish.answering is false nothing is downloaded, and the saved copies are all the
    // pass uses.
    if ((fresh && inputs.set->names_of(address) > 0) || !wish.answering) {
      continue;
    }
    base::Result<std::string> body = co_await download(inputs, address);
    if (body) {
      // Copied because the load below moves the body away, while the file is to hold the bytes as
      // they were received.
      const std::string bytes = *body;
      if (!co_await load_block_list(*inputs.set, *inputs.blocking, address, std::move(*body))) {
        // Turned into an error so that it takes the same path as a failed download. Nothing is
        // saved in this case, so an earlier file stays as it was.
        body = std::unexpected(base::Error(std::string(NO_NAMES_IN_LIST)));
      } else if (path) {
        base::Result<void> saved = co_await base::run_blocking(
            *inputs.blocking, [&] { return save_block_list_file(*folder, *path, bytes); });
        if (!saved) {
          lists_log().warn(fmt::runtime(BLOCK_LIST_NOT_SAVED), saved.error().chain_text());
        }
      }
    }
    if (!body) {
      lists_log().info(fmt::runtime(BLOCK_LIST_FAILED), address, body.error().chain_text());
      inputs.set->mark_failed(
          address, base::refusal_text(BLOCK_LIST_NOT_FETCHED, address, body.error().root_cause()));
      pause = BLOCK_LIST_PAUSE_AFTER_FAILURE;
    }
  }
  co_return pause;
}

} // namespace

fs::path block_list_file_path(const fs::path& folder, std::string_view web_address) {
  crypto::Blake3 hasher = crypto::Blake3::hasher();
  hasher.update(base::ByteView(reinterpret_cast<const std::uint8_t*>(web_address.data()),
                               web_address.size()));
  const auto digest = hasher.finalize();
  // 16 digest bytes make 32 hex digits, so an address of any length gives a short name without
  // path separators, and the same address finds its file again after a restart.
  return folder / (base::to_hex(base::ByteView(digest).first(16)) + ".txt");
}

base::Result<void> save_block_list_file(const fs::path& folder, const fs::path& path,
                                        std::string_view bytes) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    return std::unexpected(base::error_from_code(error));
  }
  // The bytes go to a neighbouring ".part" file that is renamed at the end, so the final path is
  // not left with a half-written list.
  fs::path part = path;
  part.replace_extension(".part");
  base::Result<sys::DataFile> file = sys::DataFile::open_for_writing(part);
  if (!file) {
    return std::unexpected(std::move(file.error()));
  }
  // All four calls run, in this order, before the first result is looked at; the loop then returns
  // the first failure, and the rename is reached only if none failed. The length is set to 0 first
  // because a leftover part file may be longer than the new text.
  for (base::Result<void> step :
       {file->set_length(0),
        file->write_all(
            base::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
        file->sync(), file->close()}) {
    if (!step) {
      return step;
    }
  }
  fs::rename(part, path, error);
  if (error) {
    return std::unexpected(base::error_from_code(error));
  }
  return {};
}

void remove_stale_block_list_files(const fs::path& folder, const std::vector<std::string>& lists) {
  std::error_code error;
  std::vector<fs::path> wanted;
  for (const std::string& address : lists) {
    wanted.push_back(block_list_file_path(folder, address));
  }
  // Everything not wanted goes, leftover ".part" files included, so the folder must hold nothing
  // else. Whole paths can be compared because both sides start from the same folder. If the folder
  // does not exist, the loop has nothing to visit.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    if (std::ranges::find(wanted, entry.path()) == wanted.end()) {
      fs::remove(entry.path(), error);
    }
  }
}

boost::asio::awaitable<bool> load_block_list(BlockListSet& set, boost::asio::thread_pool& blocking,
                                             std::string web_address, std::string bytes) {
  ReadListText work{&set, std::move(bytes)};
  BlockListHashes read = co_await base::run_blocking(blocking, std::move(work));
  // The set is not touched when no names were read, so names installed earlier stay in use.
  if (read.empty()) {
    co_return false;
  }
  lists_log().with("names", read.size()).info(fmt::runtime(USING_BLOCK_LIST), web_address);
  set.install(web_address, std::move(read));
  co_return true;
}

boost::asio::awaitable<base::Result<void>> run_block_list_task(BlockListTaskInputs inputs) {
  const std::optional<fs::path> folder =
      inputs.state_folder ? std::optional(*inputs.state_folder / "block-lists") : std::nullopt;
  for (;;) {
    // The value comes with its version, so a wish changed during the cleanup below is still
    // noticed by changed_since.
    const auto seen = inputs.wish->current();
    if (seen.closed) {
      co_return base::Result<void>{};
    }
    inputs.set->keep_configured(seen.value.lists);
    if (folder) {
      remove_stale_block_list_files(*folder, seen.value.lists);
    }
    // Kept in a variable because a coroutine lambda reaches its captures through the closure
    // object, which must live until the coroutine has ended.
    auto pass = [&]() -> boost::asio::awaitable<base::Result<void>> {
      const std::chrono::seconds pause = co_await refresh_block_lists(inputs, folder, seen.value);
      co_return co_await inputs.clock->wait_for(pause);
    };
    // The side that loses is cancelled: a new wish cuts short a running pass or its pause, and a
    // finished pause leads to another pass with the same wish. A Result that holds an error also
    // counts as finished, hence the checks below.
    auto ended = co_await (inputs.wish->changed_since(seen.version) || pass());
    if (ended.index() == 0 && !std::get<0>(ended)) {
      co_return std::unexpected(std::move(std::get<0>(ended).error()));
    }
    if (ended.index() == 1 && !std::get<1>(ended)) {
      co_return std::unexpected(std::move(std::get<1>(ended).error()));
    }
  }
}

} // namespace quorvel::network
