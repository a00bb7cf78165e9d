#pragma once
// What one caller wants of this computer. Its session keeps the record, changes it field by
// field as the caller's requests arrive, and hands the whole record on with every accepted
// `Adapter` request, so that names, networks, exit and strict mode reach the owner of the
// system's settings together with the next plan.

#include "quorvel/ip/pipes/net_messages.h"

#include "quorvel/proto/address.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvel::net {

// The number the listener gives each accepted connection.
using CallerNumber = std::uint64_t;

struct CallerWishes {
  ip::NetRequest::Names names;
  std::vector<proto::Subnet> networks;
  std::optional<ip::ExitWish> exit;
  bool exit_told = false; // the caller sent an `Exit`, even one without an exit
  bool strict = false;
  std::optional<ip::AdapterPlan> adapter_plan; // present: the caller wants the adapter
  friend bool operator==(const CallerWishes&, const CallerWishes&) = default;
};

} // namespace quorvel::net
