/*
 * Builds the table that compares the build each device runs with the newest release for its
 * platform. plan_device_updates lists the devices, drops those not to be asked, looks up releases
 * one target at a time through the client's cache, then asks the remaining devices for their
 * status and merges all of it in build_update_rows. Failing to list the devices fails the plan,
 * while a failed release lookup or device answer is carried inside the plan as text, so the rows
 * still show.
 */
#include "quorvel/mesh/versions/update_plan.h"

#include "quorvel/mesh/computers/network_lists.h"
#include "quorvel/mesh/update/update_service.h"

#include "quorvel/base/overloaded.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>

namespace quorvel::mesh {

namespace {

namespace asio = boost::asio;

bool ends_with_any(std::string_view text, std::initializer_list<std::string_view> endings) {
  return std::ranges::any_of(endings,
                             [text](std::string_view ending) { return text.ends_with(ending); });
}

asio::awaitable<base::Result<std::optional<NewestRelease>>>
look_up_at_update_service(std::shared_ptr<const VersionClient> client, std::string target) {
  auto checking = check_offered_update(client->app.node, client->app.control, std::move(target),
                                       client->release_key, client->timeout);
  base::Result<std::optional<proto::SignedRelease>> offered = co_await std::move(checking);
  if (!offered) {
    co_return std::move(offered.error());
  }
  // Asked and nothing offered: a success holding an empty value, which the cache can store like a
  // release.
  if (!*offered) {
    co_return std::optional<NewestRelease>{};
  }
  co_return std::optional<NewestRelease>{
      NewestRelease{(*offered)->release.version, (*offered)->release.build}};
}

} // namespace

std::optional<std::string> platform_target(std::string_view os, std::string_view arch) {
  // Tested before the architecture because macOS has one target for all of them: macos with arm64
  // gives "macos", linux with arm64 gives nothing.
  if (os == "macos") {
    return "macos";
  }
  if (arch != "x86_64") {
    return std::nullopt;
  }
  if (os == "linux") {
    return "linux-x86_64";
  }
  if (os == "windows") {
    return "windows-x86_64";
  }
  return std::nullopt;
}

bool is_askable_device(const proto::Device& device) {
  if (device.status != proto::DeviceStatus::Active) {
    return false;
  }
  switch (device.kind) {
  case proto::DeviceKind::Agent:
    return true;
  case proto::DeviceKind::Client:
    // A client has to be online or to have been seen at least once, and hostnames with these two
    // endings are left out whatever their state.
    return !ends_with_any(device.info.hostname, {"-network", "-cli"}) &&
           (device.last_seen_ms.has_value() || device.online);
  }
  return false;
}

void keep_listed_askable_devices(std::vector<proto::Device>& devices,
                                 const std::optional<std::vector<std::string>>& wanted) {
  std::erase_if(devices, [&wanted](const proto::Device& device) {
    if (!is_askable_device(device)) {
      return true;
    }
    // Without `wanted` each askable device stays; with an empty list none does.
    return wanted && std::ranges::find(*wanted, device.id.to_string()) == wanted->end();
  });
}

// Reads the number from text such as "1.4.0 (build 27)" or "1.4.0 (build +27)", both giving 27.
// Text after the closing bracket, as in "1.4.0 (build 27) beta", gives nothing.
std::optional<std::uint64_t> build_number_of(std::string_view version) {
  constexpr std::string_view OPENING = "(build ";
  const std::size_t at = version.find(OPENING);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = version.substr(at + OPENING.size());
  if (!rest.ends_with(')')) {
    return std::nullopt;
  }
  rest.remove_suffix(1);
  if (rest.starts_with('+')) {
    rest.remove_prefix(1);
  }
  if (rest.empty() || !std::ranges::all_of(rest, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t number = 0;
  const auto [end, failure] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
  // The digits are already checked, so what can fail here is the range: 18446744073709551616 is
  // one above the largest 64-bit value and gives nothing.
  if (failure != std::errc{} || end != rest.data() + rest.size()) {
    return std::nullopt;
  }
  return number;
}

// The references are held across suspensions, so the caller must keep `devices`, `cache` and
// `clock` alive until the result is in.
asio::awaitable<ReleaseLookups> newest_releases_for(const std::vector<proto::Device>& devices,
                                                    ReleaseCache& cache, base::Clock& clock,
                                                    ReleaseLookup lookup) {
  ReleaseLookups found;
  for (std::string_view target_view : PLATFORM_TARGETS) {
    const std::string target(target_view);
    const bool needed = std::ranges::any_of(devices, [&target](const proto::Device& device) {
      return platform_target(device.info.os, device.info.arch) == target;
    });
    if (!needed) {
      continue;
    }
    // Two levels: an empty outer value means no fresh entry and leads to a lookup; an empty inner
    // one means a recent lookup found nothing offered, and it is not repeated.
    std::optional<std::optional<NewestRelease>> newest = cache.fresh(target, clock.now());
    if (!newest) {
      base::Result<std::optional<NewestRelease>> looked = co_await lookup(target);
      if (!looked) {
        found.error = looked.error().chain_text();
        // One failure ends the search. Releases found for earlier targets are kept, and nothing is
        // cached for the failed one.
        break;
      }
      cache.store(target, clock.now(), *looked);
      newest = std::move(*looked);
    }
    if (*newest) {
      found.newest.insert_or_assign(target, std::move(**newest));
    }
  }
  co_return found;
}

std::vector<DeviceUpdateRow> build_update_rows(const std::vector<proto::Device>& kept,
                                               const CollectedAnswers& answers,
                                               const NewestReleases& newest,
                                               const crypto::EndpointId& this_device) {
  std::vector<DeviceUpdateRow> rows;
  rows.reserve(kept.size());
  for (const proto::Device& device : kept) {
    DeviceUpdateRow row;
    row.key = device.id.to_string();
    row.name = device.name;
    row.os = device.info.os;
    row.hostname = device.info.hostname;
    row.version = device.info.version;
    row.owner = device.user;
    row.kind = device.kind;
    row.online = device.online;
    // The listed version is the fallback. The device's own answer replaces both text and build
    // below, while a failed answer leaves them in place beside the error.
    std::optional<std::uint64_t> build = build_number_of(device.info.version);
    if (const auto answer = answers.find(row.key); answer != answers.end()) {
      if (answer->second) {
        row.version = answer->second->version;
        build = answer->second->build;
        row.status = answer->second->status;
      } else {
        row.error = answer->second.error().chain_text();
      }
    }
    if (const std::optional<std::string> target =
            platform_target(device.info.os, device.info.arch)) {
      if (const auto release = newest.find(*target); release != newest.end()) {
        row.newest = fmt::format("{} (build {})", release->second.version, release->second.build);
        // Builds decide, not version texts: 27 against 30 can update, 30 against 30 cannot, and
        // neither can a device whose build is unknown.
        row.can_update = build && *build < release->second.build;
      }
    }
    row.is_this_device = device.id == this_device;
    rows.push_back(std::move(row));
  }
  return rows;
}

asio::awaitable<base::Result<UpdatePlan>>
plan_device_updates(std::shared_ptr<const VersionClient> client,
                    std::optional<std::vector<std::string>> wanted) {
  auto listing = list_network_devices(client->app, client->timeout);
  base::Result<std::vector<proto::Device>> devices = co_await std::move(listing);
  if (!devices) {
    co_return std::move(devices.error());
  }
  add_device_addresses_to_lookup(*client->app.node.lookup, *devices);
  keep_listed_askable_devices(*devices, wanted);
  ReleaseLookup lookup = [client](std::string target) {
    return look_up_at_update_service(client, std::move(target));
  };
  ReleaseLookups releases =
      co_await newest_releases_for(*devices, client->releases, client->clock(), std::move(lookup));
  // `devices` is passed without a move because the rows are built from it afterwards.
  auto asking =
      ask_devices(client, *devices, proto::UpgradeRequest{proto::UpgradeRequest::Status{}});
  CollectedAnswers answers = co_await std::move(asking);
  UpdatePlan plan;
  plan.rows = build_update_rows(*devices, answers, releases.newest, client->app.key->id());
  plan.release_error = std::move(releases.error);
  co_return plan;
}

} // namespace quorvel::mesh
