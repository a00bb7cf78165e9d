/*
 * Builds the pages of signed rules that a device reads to catch up, and decides what else it may
 * see. The shared builder picks headers after the device's number and trims them with their seals
 * to the byte limit; document and directory wait for the last page. The answering function checks
 * access first, then adds claims to the last page, along with waiting devices according to whether
 * the device is a signer or a person's client.
 */
#include "quorvel/control/trust/rules_state.h"

#include "refusals/refusal.h"

#include "quorvel/control/networks/store/signed_rules.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/trust/trust_access.h"

#include <algorithm>
#include <string>
#include <utility>

namespace quorvel::control {
namespace {

proto::TrustReply state_reply(proto::TrustState state) {
  return proto::TrustReply{proto::TrustReply::State{std::move(state)}};
}

proto::TrustReply behind_reply(std::uint64_t newest) {
  return proto::TrustReply{proto::TrustReply::Behind{newest}};
}

} // namespace

// Entries without an email are dropped explicitly: two empty optionals compare equal, so a device
// without a user would otherwise keep all of them.
void keep_own_waiting_devices(std::vector<proto::Waiting>& waiting, const DeviceRow& row) {
  std::erase_if(waiting, [&](const proto::Waiting& entry) {
    return entry.id == row.device.id || entry.place == proto::Place::Machine || !entry.email ||
           entry.email != row.device.user;
  });
}

void keep_member_bindings(std::vector<proto::Binding>& bindings, const mesh::Known& known) {
  const std::vector<mesh::Member>& members = known.document.devices;
  std::erase_if(bindings, [&](const proto::Binding& binding) {
    return std::ranges::none_of(
        members, [&](const mesh::Member& member) { return member.id == binding.device; });
  });
  // The cap comes after the filter, so bindings of devices that are no longer members do not use
  // up places. What exceeds it is cut from the end.
  if (bindings.size() > MAX_ANSWERED_BINDINGS) {
    bindings.resize(MAX_ANSWERED_BINDINGS);
  }
}

void drop_seals_after(std::vector<proto::Seal>& seals, std::uint64_t number) {
  std::erase_if(seals, [number](const proto::Seal& seal) { return seal.number > number; });
}

// The caller must have checked access already, as nothing here does. With newest at 10, `after` 12
// gives Behind, 10 gives just the newest header, 7 gives a page that starts at 8, and no number
// gives version 10 alone.
base::Result<proto::TrustReply> build_rules_state(Store& store, std::string_view network,
                                                  const mesh::Known& known,
                                                  std::optional<std::uint64_t> after,
                                                  bool with_directory) {
  const std::uint64_t newest = known.newest_number();
  proto::TrustState page;
  if (after) {
    if (newest < *after) {
      return behind_reply(newest);
    }
    if (*after == newest) {
      page.headers.push_back(known.newest());
      return state_reply(std::move(page));
    }
    auto headers =
        list_trust_headers_after(store, network, *after, MAX_PAGE_HEADERS, MAX_PAGE_BYTES);
    if (!headers) {
      return storage_error(headers.error());
    }
    // The store keeps no versions before its oldest: a gap would break the device's chain.
    if (headers->empty() || headers->front().header.number != *after + 1) {
      return proto::ControlError{proto::ControlErrorCode::Internal,
                                 std::string(NO_VERSIONS_THAT_OLD)}
          .to_error();
    }
    // From here on both branches leave at least one header in the page, which the front and back
    // calls below rely on.
    page.headers = std::move(*headers);
    page.more = page.headers.back().header.number < newest;
  } else {
    page.headers.push_back(known.newest());
  }

  const std::uint64_t first = page.headers.front().header.number;
  const std::uint64_t last = page.headers.back().header.number;
  // A page that starts at the newest version holds only that one, and its seals are already in
  // memory, so the store is not asked.
  if (first == newest) {
    std::ranges::copy_if(known.seals, std::back_inserter(page.seals),
                         [newest](const proto::Seal& seal) { return seal.number == newest; });
  } else {
    auto seals = list_trust_seals(store, network, first, last);
    if (!seals) {
      return storage_error(seals.error());
    }
    page.seals = std::move(*seals);
  }

  const std::size_t kept =
      mesh::count_versions_within_budget(page.headers, page.seals, MAX_PAGE_BYTES);
  // The headers were limited without their seals, so together they can exceed the budget. If 8, 9
  // and 10 shrink to 8 and 9, the seals of 10 must go too, and the device has to ask again.
  if (kept < page.headers.size()) {
    page.headers.resize(kept);
    page.more = true;
    drop_seals_after(page.seals, page.headers.back().header.number);
  }
  // The document describes the newest version, so it is sent only once the page reaches that
  // version's header.
  if (!page.more) {
    page.document = known.document_bytes;
    if (with_directory) {
      page.directory = known.directory_bytes;
    }
  }
  return state_reply(std::move(page));
}

base::Result<proto::TrustReply> answer_rules_state(Store& store, const DeviceRow& row,
                                                   std::optional<std::uint64_t> after,
                                                   std::uint64_t now_ms) {
  auto loaded = load_known_rules(store, row.network);
  if (!loaded) {
    return storage_error(loaded.error());
  }
  if (*loaded == nullptr) {
    return proto::TrustReply{proto::TrustReply::Unsigned{}};
  }
  const mesh::Known& known = **loaded;
  // Comes before the access check, so a device that holds a newer version than the store is told
  // Behind even where access would be refused.
  if (after && known.newest_number() < *after) {
    return behind_reply(known.newest_number());
  }
  if (auto access = check_device_access(store, row, known.newest()); !access) {
    return std::move(access.error());
  }
  // Signers alone get the directory through this path. The same flag opens the lists of waiting
  // devices, checked devices and bindings below.
  const bool signer = is_newest_signer(known, row.device.id);
  auto built = build_rules_state(store, row.network, known, after, signer);
  if (!built) {
    return built;
  }
  auto* answer = std::get_if<proto::TrustReply::State>(&built->value);
  if (answer == nullptr || answer->state.more) {
    return built;
  }
  proto::TrustState& page = answer->state;
  page.claims = known.claims;
  page.sealing = true;
  if (signer) {
    auto waiting = list_waiting_devices(store, row.network, &known, now_ms);
    if (!waiting) {
      return storage_error(waiting.error());
    }
    auto checked = list_checked_devices(store, row.network);
    if (!checked) {
      return storage_error(checked.error());
    }
    auto bindings = list_trust_bindings(store, row.network);
    if (!bindings) {
      return storage_error(bindings.error());
    }
    keep_member_bindings(*bindings, known);
    page.waiting = std::move(*waiting);
    page.checked = std::move(*checked);
    page.bindings = std::move(*bindings);
  } else if (row.device.user && row.device.kind == proto::DeviceKind::Client) {
    // A person's client sees its own person's other waiting devices and no more. Devices that are
    // neither signers nor such clients get no waiting list.
    auto waiting = list_waiting_devices(store, row.network, &known, now_ms);
    if (!waiting) {
      return storage_error(waiting.error());
    }
    keep_own_waiting_devices(*waiting, row);
    page.waiting = std::move(*waiting);
  }
  return built;
}

} // namespace quorvel::control
