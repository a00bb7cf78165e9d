#pragma once
// Small views of a network's signed rules in the forms the rest of the control plane compares
// or shows: the people row a directory entry stands for, the waiting devices with the role of
// their person, and the handed-in headers that are newer than the rules held. The rules-table
// rows of a document are `rule_rows_of_document` (rule_rows.h). Nothing here touches the store.

#include "quorvel/mesh/rules/rules_chain.h"
#include "quorvel/mesh/rules/rules_document.h"
#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/signed_rules.h"
#include "quorvel/proto/waiting_device.h"

#include <optional>
#include <span>
#include <vector>

namespace quorvel::control {

// The `people` row that `entry` stands for, with the role the document gives the person and
// the number of the document's devices the person owns; none when the document no longer
// lists the person's number.
std::optional<proto::User> user_row_of_entry(const mesh::Document& document,
                                             const mesh::Entry& entry);

// A device that waits, with the role its person has in the network.
struct WaitingWithRole {
  proto::Waiting waiting;
  proto::MemberRole role = proto::MemberRole::Member;

  friend bool operator==(const WaitingWithRole&, const WaitingWithRole&) = default;
};

// `waiting` in order, each with the role of the person whose e-mail it names (trimmed, in any
// letter case) in `known`'s directory. A machine, a device without an e-mail and one whose
// person the directory or the people list lacks are members.
std::vector<WaitingWithRole> waiting_with_role(std::span<const proto::Waiting> waiting,
                                               const mesh::Known& known);

// The headers of `headers`, in order, numbered above `known`'s newest version.
std::vector<proto::SignedHeader> headers_after_newest(std::span<const proto::SignedHeader> headers,
                                                      const mesh::Known& known);

} // namespace quorvel::control
