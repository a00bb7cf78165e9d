/*
 * Makes sure this device has an HTTPS authority: a private key in the state folder and a matching
 * certificate published in the signed rules. A stored pair is returned if it still fits; otherwise
 * a new one is made in a fixed order: write the key under a temporary name, publish the
 * certificate, then rename the key into place. A failure before publishing therefore leaves the
 * old key untouched. Calls for the same state folder take turns, since they share both file names.
 */
#include "quorvel/mesh/https/authority_keeper.h"

#include "quorvel/mesh/https/https_names.h"
#include "quorvel/mesh/rules/client/signed_change.h"
#include "quorvel/mesh/rules/keeper/https_authorities.h"
#include "quorvel/mesh/rules/keeper/network_https_authorities.h"

#include "quorvel/proto/https_authority.h"

#include "quorvel/sys/folder_handle.h"
#include "quorvel/sys/state_file.h"
#include "quorvel/sys/state_folder.h"

#include "quorvel/base/log.h"
#include "quorvel/base/permits.h"
#include "quorvel/base/runtime.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace quorvel::mesh {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

const base::log::Logger& https_logger() {
  static const base::log::Logger logger{std::string(HTTPS_LOG_TARGET)};
  return logger;
}

// One turn at a time per state folder: the calls running or waiting for a folder share its
// permit, which goes when the last of them ends.
std::shared_ptr<base::Permits> folder_turns(const fs::path& state_folder,
                                            const asio::any_io_executor& executor) {
  // The map holds weak pointers, so a permit lives only as long as the calls that use it, and
  // expired entries are swept at the next call. The key is the normalized path, so a/./b and a/b
  // share a turn.
  static std::mutex lock;
  static std::map<std::string, std::weak_ptr<base::Permits>> turns;
  const std::string key = state_folder.lexically_normal().string();
  const std::lock_guard held(lock);
  std::erase_if(turns, [](const auto& entry) { return entry.second.expired(); });
  std::shared_ptr<base::Permits> permits = turns[key].lock();
  if (!permits) {
    permits = base::Permits::create(executor, 1);
    turns[key] = permits;
  }
  return permits;
}

std::string new_key_name() {
  return std::string(HTTPS_AUTHORITY_KEY_FILE) + std::string(NEW_AUTHORITY_KEY_SUFFIX);
}

// Writes `key_pem` as a new `https-authority.key.new` of the private folder `state_folder`:
// created there and then, 0600, never through a link, and on disk before it is closed.
base::Result<void> write_new_key(const fs::path& state_folder, const std::string& key_pem) {
  if (auto made = sys::create_private_folder(state_folder); !made) {
    return std::move(made.error()).context("creating {}", state_folder.string());
  }
  auto folder = sys::FolderHandle::open(fs::absolute(state_folder));
  if (!folder) {
    return std::move(folder.error()).context("creating {}", state_folder.string());
  }
  // A file left by a run that did not finish is this device's own to replace.
  (void)folder->remove_file(new_key_name());
  const fs::path path = state_folder / new_key_name();
  auto file = folder->create_file(new_key_name(), 0600);
  if (!file) {
    return std::move(file.error()).context("creating {}", path.string());
  }
  // Synced before success is reported, because the certificate is published next and must not
  // outlive its key in a crash. A partly written file is removed again.
  base::Result<void> written = file->write_all(base::as_bytes(key_pem));
  if (written) {
    written = file->sync();
  }
  if (!written) {
    (void)folder->remove_file(new_key_name());
    return std::move(written.error()).context("creating {}", path.string());
  }
  return base::ok();
}

// Errors are ignored: a leftover file is replaced by the next write_new_key.
void remove_new_key(const fs::path& state_folder) {
  if (auto folder = sys::FolderHandle::open(fs::absolute(state_folder))) {
    (void)folder->remove_file(new_key_name());
  }
}

// Until this rename the previous key stays in place under its own name.
base::Result<void> keep_new_key(const fs::path& state_folder) {
  const fs::path path = state_folder / HTTPS_AUTHORITY_KEY_FILE;
  auto folder = sys::FolderHandle::open(fs::absolute(state_folder));
  if (!folder) {
    return std::move(folder.error()).context("keeping {}", path.string());
  }
  if (auto renamed = folder->rename_replacing(new_key_name(), HTTPS_AUTHORITY_KEY_FILE); !renamed) {
    return std::move(renamed.error()).context("keeping {}", path.string());
  }
  return base::ok();
}

// A file that cannot be read counts as no key, which leads ensure_in_turn to make a new authority.
std::optional<std::string> read_stored_key(const fs::path& key_path) {
  auto bytes = sys::read_file(key_path);
  if (!bytes) {
    return std::nullopt;
  }
  return std::string(base::as_text(*bytes));
}

// Must run while the folder's turn is held. An empty result without an error means that HTTPS is
// off in the rules. File work goes to the blocking executor, with the folder copied into each
// step.
asio::awaitable<base::Result<std::optional<HttpsAuthority>>>
ensure_in_turn(RulesAsker asker, fs::path state_folder, bool force, base::Clock::duration limit) {
  const asio::any_io_executor blocking = asker.node.runtime.blocking;
  const fs::path key_path = state_folder / HTTPS_AUTHORITY_KEY_FILE;
  auto read_key = [key_path] {
    return read_stored_key(key_path);
  };
  std::optional<std::string> stored_key = co_await base::run_blocking(blocking, read_key);

  // Held until the end, as document and own_authority point into it.
  const std::shared_ptr<const Known> known = asker.keeper->known();
  if (!known) {
    co_return base::Error(std::string(HTTPS_NEEDS_SIGNED_RULES), base::ErrorKind::InvalidInput);
  }
  const Document& document = known->document;
  if (!document.https.on) {
    co_return std::optional<HttpsAuthority>{};
  }
  const proto::EndpointId own = asker.node.endpoint.id();
  const auto own_authority =
      std::ranges::find(document.https.authorities, own, &proto::Authority::by);
  const std::uint64_t now_ms = asker.node.runtime.clock->unix_time_ms();
  const std::vector<std::string> domains = network_domains(document, now_ms);

  // The stored pair is reused only if all of these hold: the key matches the published
  // certificate, the certificate covers the current domains and has not expired, and it passes the
  // network check against every collected domain. If one fails, or force is set, a new pair is
  // made.
  if (!force && stored_key && own_authority != document.https.authorities.end()) {
    auto stored_public = read_authority_key(*stored_key);
    const base::Result<CertificateFacts> facts = read_certificate(own_authority->cert);
    const std::vector<std::string> every_domain = collect_network_https_domains(document);
    if (stored_public && facts && *stored_public == facts->public_key &&
        authority_still_fits(facts, domains, now_ms) &&
        proto::check_network_authority(own_authority->cert, every_domain)) {
      co_return HttpsAuthority{*stored_key, own_authority->cert};
    }
  }

  auto made = make_https_authority(document.name, domains, now_ms);
  if (!made) {
    co_return std::move(made.error());
  }
  HttpsAuthority authority = std::move(*made);
  auto write = [state_folder, key_pem = authority.key_pem] {
    return write_new_key(state_folder, key_pem);
  };
  // Written before publishing, so a full disk or missing folder stops the change while the rules
  // are still as they were.
  base::Result<void> written = co_await base::run_blocking(blocking, write);
  if (!written) {
    co_return std::move(written.error());
  }

  // A copy, because the authority itself is returned at the end. The change also captures by
  // value, so it does not depend on this function's variables.
  const base::Bytes cert = authority.cert;
  DraftChange publish = [own, cert](RulesDraft& draft) -> base::Result<void> {
    auto& authorities = draft.document.https.authorities;
    // The device's earlier entries are removed first, so it ends up with exactly one; those of
    // other devices are kept.
    std::erase_if(authorities, [&own](const proto::Authority& entry) { return entry.by == own; });
    authorities.push_back(proto::Authority{own, cert});
    return base::ok();
  };
  auto changing = run_signed_draft_change(asker, limit, std::move(publish));
  base::Result<bool> published = co_await std::move(changing);
  // A change that ran without an error but reports false was not published, and is turned into an
  // error so that the new key is not kept.
  if (published && !*published) {
    published = base::Error(std::string(HTTPS_NEEDS_SIGNED_RULES), base::ErrorKind::InvalidInput);
  }
  auto remove = [state_folder] {
    remove_new_key(state_folder);
  };
  // Nothing was published, so only the new key is removed and a previous pair stays usable.
  if (!published) {
    co_await base::run_blocking(blocking, remove);
    co_return std::move(published.error());
  }
  auto keep = [state_folder] {
    return keep_new_key(state_folder);
  };
  base::Result<void> kept = co_await base::run_blocking(blocking, keep);
  // The certificate is already published here but its key is lost. The next call finds that the
  // stored key is missing or does not match, and makes a new pair.
  if (!kept) {
    co_await base::run_blocking(blocking, remove);
    co_return std::move(kept.error());
  }
  https_logger().info("{}", NEW_AUTHORITY_LOG);
  co_return std::optional<HttpsAuthority>{std::move(authority)};
}

} // namespace

// Facts that could not be read never fit. Domains must match exactly: with a and b permitted, a
// alone fits, but a and c do not. Extra permitted domains do no harm, an empty list is covered,
// and the end time itself already counts as expired.
bool authority_still_fits(const base::Result<CertificateFacts>& facts,
                          std::span<const std::string> domains, std::uint64_t now_ms) {
  if (!facts) {
    return false;
  }
  const bool covers = std::ranges::all_of(domains, [&facts](const std::string& domain) {
    return std::ranges::find(facts->permitted, domain) != facts->permitted.end();
  });
  return covers && now_ms < facts->not_after_ms;
}

asio::awaitable<base::Result<std::optional<HttpsAuthority>>>
ensure_https_authority(RulesAsker asker, fs::path state_folder, bool force,
                       base::Clock::duration limit) {
  // Kept in a local so the permit stays in the shared map while this call waits or runs; later
  // callers then find the same one.
  std::shared_ptr<base::Permits> turns = folder_turns(state_folder, asker.node.runtime.executor);
  // The turn is held until this coroutine ends, covering the reading, publishing and renaming as
  // one step. The limit is only handed on to the rules change, so waiting here does not use it up.
  base::Result<base::Permit> turn = co_await turns->take();
  if (!turn) {
    co_return std::move(turn.error());
  }
  auto ensuring = ensure_in_turn(std::move(asker), std::move(state_folder), force, limit);
  co_return co_await std::move(ensuring);
}

} // namespace quorvel::mesh
