#pragma once
// The lasting changes the helper makes to this computer, as its journal records them so that
// they can be undone, also after a crash. An entry is written before its change is made.
//
// Entries of the kinds File, NameService and FilterToken are never written by this version;
// a journal that holds them keeps them as they are.

#include "quorvel/proto/address.h"

#include "quorvel/base/ip_address.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::net {

// The kill switch as it is journalled and taken up again at the next start.
struct KillSwitchSettings {
  bool lan = false;                   // the local network stays reachable
  std::vector<base::IpAddress> allow; // addresses that stay reachable
  std::vector<proto::Subnet> own;     // the private network's own ranges
  friend bool operator==(const KillSwitchSettings&, const KillSwitchSettings&) = default;
};

// The kinds of change, in the order of `Change::value`.
enum class ChangeKind {
  File,
  Firewall,
  NameRule,
  NameService,
  KillSwitch,
  ExitRoutes,
  FilterToken
};
inline constexpr ChangeKind CHANGE_KINDS[] = {
    ChangeKind::File,       ChangeKind::Firewall,   ChangeKind::NameRule,   ChangeKind::NameService,
    ChangeKind::KillSwitch, ChangeKind::ExitRoutes, ChangeKind::FilterToken};

struct Change {
  // A file written with new content; `before` is what it held, absent when it did not exist.
  struct File {
    std::string path; // UTF-8
    std::optional<std::string> before;
    std::string after;
    // Paths compare by their names, whichever separator stands between them.
    friend bool operator==(const File& a, const File& b);
  };
  struct Firewall {
    friend bool operator==(const Firewall&, const Firewall&) = default;
  };
  struct NameRule {
    friend bool operator==(const NameRule&, const NameRule&) = default;
  };
  struct NameService {
    friend bool operator==(const NameService&, const NameService&) = default;
  };
  struct KillSwitch {
    KillSwitchSettings settings;
    friend bool operator==(const KillSwitch&, const KillSwitch&) = default;
  };
  // Host routes past the exit, for the addresses that must not go through it.
  struct ExitRoutes {
    std::vector<base::IpAddress> bypass;
    friend bool operator==(const ExitRoutes&, const ExitRoutes&) = default;
  };
  struct FilterToken {
    std::string text;
    friend bool operator==(const FilterToken&, const FilterToken&) = default;
  };

  std::variant<File, Firewall, NameRule, NameService, KillSwitch, ExitRoutes, FilterToken> value;

  ChangeKind kind() const { return static_cast<ChangeKind>(value.index()); }
  friend bool operator==(const Change&, const Change&) = default;
};

// The name of each kind as the journal file writes it ("KillSwitch").
std::string_view change_kind_name(ChangeKind kind);

} // namespace quorvel::net
