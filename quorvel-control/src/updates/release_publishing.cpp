/*
 * Takes new releases into the store and moves stored builds to the stable channel. publish_release
 * lets prepare_publish decide whether bytes are wanted, copies the installer from the stream into
 * the incoming file and passes it to store_release once its digest matches the signed one.
 * promote_build checks its whole list first, then runs plan_promotion, which only reads the store,
 * and write_promotion, which changes it. Both coroutines hold the same publishing permit while
 * they work on the store, and their file work runs on the blocking pool. A refusal is returned as
 * an error, which serve_update_stream turns into a reply.
 */
#include "quorvel/control/updates/release_publishing.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/release_signature.h"

#include "quorvel/sys/data_file.h"

#include "quorvel/base/runtime.h"
#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

base::Error publishing_refusal(std::string text) {
  return base::Error(std::move(text));
}

// The Busy kind sets this apart from the other refusals: the same request can succeed once the
// permit is free.
base::Error busy_publishing() {
  return base::Error(std::string(proto::UPDATE_PUBLISH_BUSY), base::ErrorKind::Busy);
}

// Encoding comes first, so a record that cannot be encoded leaves the disk untouched.
base::Result<void> write_record(const ReleaseStore& releases, const proto::SignedRelease& record,
                                const fs::path& path) {
  base::Result<base::Bytes> bytes = proto::encode(record);
  if (!bytes) {
    return std::move(bytes.error());
  }
  return releases.write_release_record(*bytes, path);
}

enum class Preparation { Receive, AlreadyLatest };

// Steps before the installer is asked for: the latest release decides, the replaced one keeps
// its per-build record, and the folder is made.
base::Result<Preparation> prepare_publish(const ReleaseStore& releases,
                                          const proto::Release& release) {
  if (std::optional<proto::SignedRelease> current = releases.load_latest_release(release.target)) {
    // With build 41 as the latest, 40 is refused, an identical 41 needs no bytes, and 42, or a 41
    // with different contents, goes on to be received. A target without a latest release takes any
    // build number.
    if (current->release.build > release.build) {
      return publishing_refusal(
          fmt::format(fmt::runtime(BUILD_ALREADY_OUT), current->release.build));
    }
    if (current->release == release) {
      return Preparation::AlreadyLatest;
    }
    const fs::path replaced = releases.build_release_path(release.target, current->release.build);
    std::error_code code;
    // The latest record is about to be overwritten. Without a record under its own build number
    // the replaced release could no longer be found by load_build_release, and pruning would drop
    // its installer unless the stable record names it too. A check that fails counts as absent, so
    // the record is written again.
    if (!fs::is_regular_file(replaced, code)) {
      if (auto kept = write_record(releases, *current, replaced); !kept) {
        return std::move(kept.error());
      }
    }
  }
  std::error_code code;
  // An existing folder is no error here, so this can run on each publish. The per-build record
  // above does not need it, since a latest release was just read from that folder.
  fs::create_directories(releases.folder(), code);
  if (code) {
    return base::error_from_code(code).context("{}", MAKING_UPDATES_FOLDER);
  }
  return Preparation::Receive;
}

base::Result<sys::DataFile> create_incoming(const ReleaseStore& releases) {
  base::Result<sys::DataFile> file = sys::DataFile::open_for_writing(releases.incoming_path());
  if (file) {
    // The incoming path is the same for each publish, and a store_release that failed may have
    // left bytes there. Without the cut, a shorter installer would keep the tail of a longer one.
    if (auto cut = file->set_length(0); !cut) {
      return std::move(cut.error()).context("{}", STORING_THE_FILE);
    }
    return file;
  }
  return std::move(file.error()).context("{}", STORING_THE_FILE);
}

// After the bytes were received and checked: the installer into place, then its records.
base::Result<void> store_release(const ReleaseStore& releases, sys::DataFile& incoming,
                                 const proto::SignedRelease& signed_release) {
  const proto::Release& release = signed_release.release;
  // The bytes are synced before the rename gives them their final name, so that after a crash that
  // name does not stand for a half-written installer.
  if (auto synced = incoming.sync(); !synced) {
    return synced;
  }
  if (auto closed = incoming.close(); !closed) {
    return closed;
  }
  std::error_code code;
  // The final name contains the digest, so an installer with other bytes does not overwrite the
  // one being served. Until a record names the new file, prune_target_files would treat it as a
  // leftover, which is why pruning comes last.
  fs::rename(releases.incoming_path(), releases.release_file_path(release.target, release.sha256),
             code);
  if (code) {
    return base::error_from_code(code);
  }
  if (auto written = write_record(releases, signed_release,
                                  releases.build_release_path(release.target, release.build));
      !written) {
    return written;
  }
  // The latest record is written after everything it depends on. A failure in an earlier step
  // therefore leaves the former latest release in force.
  if (auto written =
          write_record(releases, signed_release, releases.latest_release_path(release.target));
      !written) {
    return written;
  }
  releases.prune_target_files(release.target);
  return base::ok();
}

// A failed removal is ignored, because create_incoming cuts whatever is left at this path.
void remove_incoming(const ReleaseStore& releases) {
  std::error_code code;
  fs::remove(releases.incoming_path(), code);
}

// The stable records a promotion writes, in platform order, or nothing when every platform is
// stable at the build already.
base::Result<std::vector<std::pair<std::string, proto::ChannelRelease>>>
plan_promotion(const ReleaseStore& releases, const std::vector<proto::SignedRelease>& list,
               std::uint64_t build) {
  std::vector<std::pair<std::string, proto::ChannelRelease>> prepared;
  std::vector<std::string_view> missing;
  for (std::string_view target : proto::PLATFORM_TARGETS) {
    auto element = std::find_if(list.begin(), list.end(), [target](const proto::SignedRelease& e) {
      return e.release.target == target;
    });
    std::optional<proto::SignedRelease> stored =
        element == list.end() ? std::nullopt : releases.load_build_release(target, build);
    // A platform is missing when the list leaves it out or when the store has no such build. They
    // are collected rather than refused one by one, so a single answer names them all.
    if (element == list.end() || !stored) {
      missing.push_back(target);
      continue;
    }
    // The promotion must describe the very release that is stored: the same target and build with
    // another digest is refused.
    if (stored->release != element->release) {
      return publishing_refusal(fmt::format(fmt::runtime(NOT_THE_ONE_STORED), build, target));
    }
    // The record holds two signatures: the stored release keeps the one it was published with, and
    // the element's, which promote_build has checked for the stable channel, goes beside it.
    prepared.emplace_back(
        std::string(target),
        proto::ChannelRelease{proto::UpdateChannel::Stable, std::move(*stored), element->sig});
  }
  if (!missing.empty()) {
    return publishing_refusal(
        fmt::format(fmt::runtime(PLATFORMS_MISSING), build, fmt::join(missing, ", ")));
  }
  // Take build 50. Stable records at 50 and 49 are a change, and the records of all platforms are
  // written again. With 50 on every platform the plan is emptied, and a single 51 refuses the
  // whole promotion before anything is written. A platform with no stable release to load counts
  // as a change.
  bool changes = false;
  for (std::string_view target : proto::PLATFORM_TARGETS) {
    std::optional<proto::ChannelRelease> current = releases.load_stable_release(target);
    if (current && current->signed_release.release.build > build) {
      return publishing_refusal(
          fmt::format(fmt::runtime(STABLE_NEVER_GOES_BACK), current->signed_release.release.build));
    }
    changes = changes || !current || current->signed_release.release.build < build;
  }
  if (!changes) {
    prepared.clear();
  }
  return prepared;
}

base::Result<void>
write_promotion(const ReleaseStore& releases,
                const std::vector<std::pair<std::string, proto::ChannelRelease>>& prepared) {
  // A failure in this loop leaves the earlier platforms at the new build and the rest where they
  // were. Sending the same promotion again can complete it, since plan_promotion then sees a
  // platform behind and prepares them all.
  for (const auto& [target, record] : prepared) {
    base::Result<base::Bytes> bytes = proto::encode(record);
    if (!bytes) {
      return std::move(bytes.error());
    }
    if (auto written = releases.write_release_record(*bytes, releases.stable_release_path(target));
        !written) {
      return written;
    }
  }
  // Pruning waits until all records are written, so a promotion that failed removes nothing.
  for (const auto& [target, record] : prepared) {
    releases.prune_target_files(target);
  }
  return base::ok();
}

} // namespace

// The sender sees one of two exchanges: Published at once when the release is already the latest,
// or Ready, then its own installer bytes, then Published.
asio::awaitable<base::Result<void>> publish_release(UpdateState& state, UpdateStream& stream,
                                                    proto::SignedRelease signed_release) {
  // The checks that need no disk come before the permit, so a request with a bad signature never
  // makes a valid one Busy.
  if (!proto::verify_signed_release(state.releases.key(), signed_release)) {
    co_return publishing_refusal(std::string(proto::UPDATE_NOT_SIGNED));
  }
  if (!is_stored_target_name(signed_release.release.target)) {
    co_return publishing_refusal(std::string(proto::UPDATE_NO_SUCH_TARGET));
  }
  // Taken without waiting and held in this frame until the coroutine ends. It protects the
  // incoming file and the records' temporary file, whose names are fixed, and keeps another
  // request's pruning from running between an installer's rename and the writing of its records.
  std::optional<Permits::Permit> permit = state.publishing.try_take();
  if (!permit) {
    co_return busy_publishing();
  }
  const ReleaseStore& releases = state.releases;
  const proto::Release release = signed_release.release;
  auto prepare = [&releases, release] {
    return prepare_publish(releases, release);
  };
  base::Result<Preparation> prepared =
      co_await base::run_blocking(state.blocking, std::move(prepare));
  if (!prepared) {
    co_return std::move(prepared.error());
  }
  const proto::UpdateReply published{proto::UpdateReply::Published{}};
  if (*prepared == Preparation::AlreadyLatest) {
    co_return co_await send_update_reply(state, stream, published);
  }
  const proto::UpdateReply ready{proto::UpdateReply::Ready{}};
  // Ready goes out before the incoming file is opened. If opening fails, the sender still gets a
  // Refused reply, because publishing leaves raw_bytes_sent unset.
  if (auto sent = co_await send_update_reply(state, stream, ready); !sent) {
    co_return sent;
  }
  auto create = [&releases] {
    return create_incoming(releases);
  };
  base::Result<sys::DataFile> incoming =
      co_await base::run_blocking(state.blocking, std::move(create));
  if (!incoming) {
    co_return std::move(incoming.error());
  }
  sys::DataFile& file = *incoming;
  CopyRead read =
      [&stream](std::span<std::uint8_t> buffer) -> asio::awaitable<base::Result<std::size_t>> {
    auto [code, count] = co_await stream.recv.async_read_some(
        asio::buffer(buffer.data(), buffer.size()), asio::as_tuple(asio::use_awaitable));
    // The end of the stream is passed on as a read of zero bytes, not as a failure.
    if (code == asio::error::eof) {
      co_return std::size_t{0};
    }
    if (code) {
      co_return base::error_from_code(code);
    }
    co_return count;
  };
  CopyWrite write =
      [&state, &file](std::span<const std::uint8_t> bytes) -> asio::awaitable<base::Result<void>> {
    // The span and the file are only borrowed. Awaiting the pool here keeps the buffer from being
    // reused while a piece is still being written.
    auto piece = [&file, bytes] {
      return file.write_all(bytes);
    };
    co_return co_await base::run_blocking(state.blocking, std::move(piece));
  };
  asio::awaitable<base::Result<crypto::Sha256Digest>> copying = mesh::copy_with_stall_limit(
      state.parts.clock, std::move(read), std::move(write), release.size);
  base::Result<crypto::Sha256Digest> received = co_await std::move(copying);
  // An installer that ended early or was altered shows up as another digest. Both that and a
  // broken copy discard the file, so nothing of it gets a final name.
  if (!received || *received != release.sha256) {
    auto discard = [&releases, &file] {
      (void)file.close();
      // The file is closed before it is removed, since some systems refuse to delete an open file.
      // The result of the close does not matter for bytes that are thrown away.
      remove_incoming(releases);
    };
    co_await base::run_blocking(state.blocking, std::move(discard));
    if (!received) {
      co_return std::move(received.error());
    }
    co_return publishing_refusal(std::string(proto::UPDATE_NOT_THE_SIGNED_FILE));
  }
  auto store = [&releases, &file, &signed_release] {
    return store_release(releases, file, signed_release);
  };
  if (auto stored = co_await base::run_blocking(state.blocking, std::move(store)); !stored) {
    co_return stored;
  }
  update_logger()
      .with("target", release.target)
      .with("build", release.build)
      .info("{}", PUBLISHED_LOG);
  co_return co_await send_update_reply(state, stream, published);
}

// Platforms without the build are skipped, so the result may be shorter than the platform list;
// plan_promotion would refuse such a build and name the gaps.
std::vector<proto::SignedRelease> stored_releases(const ReleaseStore& releases,
                                                  std::uint64_t build) {
  std::vector<proto::SignedRelease> found;
  for (std::string_view target : proto::PLATFORM_TARGETS) {
    if (std::optional<proto::SignedRelease> release = releases.load_build_release(target, build)) {
      found.push_back(std::move(*release));
    }
  }
  return found;
}

asio::awaitable<base::Result<void>> promote_build(UpdateState& state, UpdateStream& stream,
                                                  std::vector<proto::SignedRelease> list) {
  if (list.empty()) {
    co_return publishing_refusal(std::string(NOTHING_TO_PROMOTE));
  }
  const std::uint64_t build = list.front().release.build;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const proto::SignedRelease& element = list[i];
    // In a promotion sig is checked as a stable signature, unlike in publish_release, and it is
    // this signature that ends up in the stable record.
    if (!proto::verify_stable_signature(state.releases.key(), element.release, element.sig)) {
      co_return publishing_refusal(std::string(NOT_SIGNED_FOR_STABLE));
    }
    // The first element sets the build: a list with builds 7 and 8 is refused at the second, and
    // the text names both numbers.
    if (element.release.build != build) {
      co_return publishing_refusal(
          fmt::format(fmt::runtime(BUILDS_APART), build, element.release.build));
    }
    if (!proto::is_platform_target(element.release.target)) {
      co_return publishing_refusal(
          fmt::format(fmt::runtime(NO_RELEASES_FOR), element.release.target));
    }
    // plan_promotion takes the first element it finds for a platform, so a second one for the same
    // target would be dropped silently if it got past this loop.
    for (std::size_t j = 0; j < list.size(); ++j) {
      if (j != i && list[j].release.target == element.release.target) {
        co_return publishing_refusal(
            fmt::format(fmt::runtime(TARGET_TWICE), element.release.target));
      }
    }
  }
  std::optional<Permits::Permit> permit = state.publishing.try_take();
  if (!permit) {
    co_return busy_publishing();
  }
  const ReleaseStore& releases = state.releases;
  auto plan = [&releases, &list, build] {
    return plan_promotion(releases, list, build);
  };
  auto prepared = co_await base::run_blocking(state.blocking, std::move(plan));
  if (!prepared) {
    co_return std::move(prepared.error());
  }
  // An empty plan means that every platform is stable at this build already. Nothing is written or
  // logged, and a repeated promotion gets the same Published answer as the first.
  if (!prepared->empty()) {
    auto write = [&releases, &prepared] {
      return write_promotion(releases, *prepared);
    };
    if (auto written = co_await base::run_blocking(state.blocking, std::move(write)); !written) {
      co_return written;
    }
    update_logger().with("build", build).info("{}", BECAME_STABLE_LOG);
  }
  const proto::UpdateReply published{proto::UpdateReply::Published{}};
  co_return co_await send_update_reply(state, stream, published);
}

} // namespace quorvel::control
