#pragma once
// Access rules between devices as the control plane lists, adds and removes them: who
// (`from`) may do what (`allow`) on which devices (`to`).
//
// Wire layouts:
//
//     Selector  0 Any | 1 Device + name | 2 Tag + tag | 3 Role + MemberRole | 4 User + e-mail
//     RuleSpec  from, to (Selector), allow (one byte of permission bits)
//     Rule      id u64, spec

#include "quorvel/proto/codec.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/permissions.h"

#include <cstdint>
#include <string>
#include <variant>

namespace quorvel::proto {

// One side of a rule.
struct Selector {
  // Every device.
  struct Any {
    friend bool operator==(const Any&, const Any&) = default;
  };
  struct Device {
    // The device's name.
    std::string name;
    friend bool operator==(const Device&, const Device&) = default;
  };
  struct Tag {
    std::string tag;
    friend bool operator==(const Tag&, const Tag&) = default;
  };
  struct Role {
    MemberRole role = MemberRole::Member;
    friend bool operator==(const Role&, const Role&) = default;
  };
  struct User {
    // The person's e-mail.
    std::string email;
    friend bool operator==(const User&, const User&) = default;
  };

  std::variant<Any, Device, Tag, Role, User> value;

  friend bool operator==(const Selector&, const Selector&) = default;
};

struct RuleSpec {
  Selector from;
  Selector to;
  Permissions allow;

  friend bool operator==(const RuleSpec&, const RuleSpec&) = default;
};

struct Rule {
  // The rule's number.
  std::uint64_t id = 0;
  RuleSpec spec;

  friend bool operator==(const Rule&, const Rule&) = default;
};

// Encoded and decoded by code compiled once, in access_rule.cpp, rather than in every file that
// sends or reads these messages.
extern template base::Result<void> encode_value(Writer&, const Selector&);
extern template base::Result<void> decode_value(Reader&, Selector&);

} // namespace quorvel::proto
