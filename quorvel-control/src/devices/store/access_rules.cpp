/*
 * Reads, adds and removes the two kinds of rule that share the `rules` table: access rules, whose
 * `ports` text is empty, and port rules, whose `ports` text is not. Both listings run through one
 * reader that parses the stored sides and drops rows it can't parse. Additions refuse a signed
 * network first, then check the rule, its source and its named devices before inserting. Removals
 * look the id up in the listing of their own kind and then delete the row. The functions taking a
 * `Store` pass its connection to helpers that work on a bare connection, so those helpers can also
 * run inside a caller's transaction.
 */
#include "quorvel/control/devices/store/access_rules.h"

#include "store/rules_table.h"
#include "store/signed_state.h"
#include "store/sqlite_connection.h"

#include "quorvel/mesh/rules/rule_text.h"
#include "quorvel/mesh/rules/rules_check.h"
#include "quorvel/proto/port_ranges.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace quorvel::control {
namespace {

using detail::Row;
using detail::SqliteConnection;

// The sides of a stored rule, or none when either no longer reads.
struct StoredSides {
  // Signed as the column reads; the listings pass it through `clamp_to_u64` before it leaves in a
  // rule.
  std::int64_t id = 0;
  std::optional<proto::Selector> from;
  std::optional<proto::Selector> to;
};

// Relies on the column order of both listing queries: 0 is the id, 1 the source, 2 the target. A
// column that can't be read fails the call, while text that reads but doesn't parse only leaves
// that side empty.
base::Result<StoredSides> read_sides(const Row& row) {
  base::Result<std::int64_t> id = row.integer(0);
  if (!id) {
    return std::move(id.error());
  }
  StoredSides sides{*id, std::nullopt, std::nullopt};
  // The pairs point into the local `sides`, so assigning through `side` fills its `from` and then
  // its `to`.
  for (auto [index, side] : {std::pair{1, &sides.from}, std::pair{2, &sides.to}}) {
    base::Result<std::string> text = row.text(index);
    if (!text) {
      return std::move(text.error());
    }
    if (base::Result<proto::Selector> parsed = mesh::parse_rule_principal(*text); parsed) {
      *side = std::move(*parsed);
    }
  }
  return sides;
}

// The rows of `sql` (bound to the network) whose sides read, each finished by `finish` (none
// for a row whose rest does not read), in the statement's order.
template <class R, class Finish>
base::Result<std::vector<R>> list_readable_rules(SqliteConnection& conn, std::string_view sql,
                                                 std::string_view network, Finish finish) {
  std::vector<R> rules;
  base::Result<void> read =
      conn.query(sql, network).step_rows([&](const Row& row) -> base::Result<bool> {
        base::Result<StoredSides> sides = read_sides(row);
        if (!sides) {
          return std::move(sides.error());
        }
        // Skips just this row, so one unparsable rule doesn't hide the others. It also lets
        // `finish` dereference both sides without testing them.
        if (!sides->from || !sides->to) {
          return true;
        }
        // `finish` gets the sides by mutable reference and may move out of them, so they must not
        // be used after this call.
        base::Result<std::optional<R>> rule = finish(row, *sides);
        if (!rule) {
          return std::move(rule.error());
        }
        if (*rule) {
          rules.push_back(std::move(**rule));
        }
        return true;
      });
  if (!read) {
    return std::move(read.error());
  }
  return rules;
}

// The view refers to the name held by `side`, so it must not outlive that selector.
std::optional<std::string_view> device_name_of(const proto::Selector& side) {
  if (const auto* device = std::get_if<proto::Selector::Device>(&side.value)) {
    return device->name;
  }
  return std::nullopt;
}

// Gives none for a side that isn't a device, for a name the network lacks and for a device of
// another kind. None therefore doesn't prove that the device exists; the add functions call
// `require_devices` afterwards for that.
base::Result<std::optional<std::string>>
machine_named(SqliteConnection& conn, std::string_view network, const proto::Selector& side) {
  const std::optional<std::string_view> name = device_name_of(side);
  if (!name) {
    return std::nullopt;
  }
  // Exactly "agent" is a machine, as the device reader has it.
  return conn
      .query("SELECT name FROM devices WHERE network = ?1 AND name = ?2 AND kind = 'agent'",
             network, *name)
      .optional(detail::read_text_column<0>);
}

// Sides that name no device pass unchecked. `from` is looked up first, so when both names are
// missing the error carries the name in `from`.
base::Result<void> require_devices(SqliteConnection& conn, std::string_view network,
                                   const proto::Selector& from, const proto::Selector& to) {
  for (const proto::Selector* side : {&from, &to}) {
    const std::optional<std::string_view> name = device_name_of(*side);
    if (!name) {
      continue;
    }
    base::Result<bool> exists =
        conn.query("SELECT 1 FROM devices WHERE network = ?1 AND name = ?2", network, *name)
            .exists();
    if (!exists) {
      return std::move(exists.error());
    }
    if (!*exists) {
      return StoreError::not_found(MISSING_DEVICE, *name).to_error();
    }
  }
  return {};
}

// `list` decides which kind of rule can be removed: the id of a port rule given to `remove_rule`
// isn't in the access listing and ends as MISSING_RULE, with nothing deleted.
template <class R>
base::Result<R> remove_listed(SqliteConnection& conn, std::string_view network, std::uint64_t id,
                              base::Result<std::vector<R>> (*list)(SqliteConnection&,
                                                                   std::string_view)) {
  if (base::Result<void> refused = detail::refuse_if_signed(conn, network); !refused) {
    return std::move(refused.error());
  }
  base::Result<std::vector<R>> rules = list(conn, network);
  if (!rules) {
    return std::move(rules.error());
  }
  // `delete_rule_row` gets only the id, not the network. Finding the id in this network's listing
  // first is what keeps a caller from deleting a rule of another network.
  const auto found =
      std::find_if(rules->begin(), rules->end(), [id](const R& rule) { return rule.id == id; });
  if (found == rules->end()) {
    return StoreError::not_found(MISSING_RULE, std::to_string(id)).to_error();
  }
  if (base::Result<void> deleted = detail::delete_rule_row(conn, id); !deleted) {
    return std::move(deleted.error());
  }
  return std::move(*found);
}

} // namespace

namespace detail {

// An empty `ports` text marks an access rule, so this query and the one in `list_port_rules` split
// the table without overlap.
base::Result<std::vector<proto::Rule>> list_rules(SqliteConnection& conn,
                                                  std::string_view network) {
  return list_readable_rules<proto::Rule>(
      conn,
      "SELECT id, from_sel, to_sel, allow FROM rules WHERE network = ?1 AND ports = '' ORDER BY "
      "id",
      network, [](const Row& row, StoredSides& sides) -> base::Result<std::optional<proto::Rule>> {
        base::Result<std::int64_t> allow = row.integer(3);
        if (!allow) {
          return std::move(allow.error());
        }
        // The range test comes before the mask because -1 has all its bits set and would otherwise
        // read as the whole of ALL_PERMISSIONS. So -1 and 256 both give bits 0, while a value from
        // 0 to 255 keeps just the bits in ALL_PERMISSIONS.
        const auto bits = *allow < 0 || *allow > 255
                              ? std::uint8_t{0}
                              : static_cast<std::uint8_t>(*allow & ALL_PERMISSIONS);
        return proto::Rule{detail::clamp_to_u64(sides.id),
                           proto::RuleSpec{std::move(*sides.from), std::move(*sides.to), {bits}}};
      });
}

base::Result<std::vector<proto::PortRule>> list_port_rules(SqliteConnection& conn,
                                                           std::string_view network) {
  return list_readable_rules<proto::PortRule>(
      conn,
      "SELECT id, from_sel, to_sel, ports FROM rules WHERE network = ?1 AND ports != '' ORDER BY "
      "id",
      network,
      [](const Row& row, StoredSides& sides) -> base::Result<std::optional<proto::PortRule>> {
        base::Result<std::string> text = row.text(3);
        if (!text) {
          return std::move(text.error());
        }
        // Port text that doesn't parse drops the row, just as an unparsable side does; only a
        // failed column read ends the listing with an error.
        base::Result<proto::PortRanges> ports = mesh::parse_port_list(*text);
        if (!ports) {
          return std::nullopt;
        }
        return proto::PortRule{
            detail::clamp_to_u64(sides.id),
            proto::PortRuleSpec{std::move(*sides.from), std::move(*sides.to), std::move(*ports)}};
      });
}

} // namespace detail

base::Result<std::vector<proto::Rule>> list_rules(Store& store, std::string_view network) {
  return detail::list_rules(store.connection(), network);
}

base::Result<std::vector<proto::PortRule>> list_port_rules(Store& store, std::string_view network) {
  return detail::list_port_rules(store.connection(), network);
}

// The sides are stored as text from `format_rule_principal`, which `read_sides` parses again when
// listing. The returned rule pairs the new row's id with the caller's `spec` and isn't read back
// from the table.
base::Result<proto::Rule> add_rule(Store& store, std::string_view network,
                                   const proto::RuleSpec& spec) {
  SqliteConnection& conn = store.connection();
  if (base::Result<void> refused = detail::refuse_if_signed(conn, network); !refused) {
    return std::move(refused.error());
  }
  if (base::Result<void> sides = mesh::check_access_rule_sides(spec); !sides) {
    return StoreError::invalid(sides.error().message()).to_error();
  }
  // A device of kind 'agent' can't be the source of an access rule. The target isn't tested here.
  base::Result<std::optional<std::string>> machine = machine_named(conn, network, spec.from);
  if (!machine) {
    return std::move(machine.error());
  }
  if (const std::optional<std::string>& name = *machine) {
    // `fmt::runtime` skips the compile-time check of the format, so the placeholders in
    // RULE_FROM_MACHINE must fit the name followed by the permission list.
    return StoreError::invalid(fmt::format(fmt::runtime(RULE_FROM_MACHINE), *name,
                                           mesh::format_allowed_list(spec.allow)))
        .to_error();
  }
  if (base::Result<void> named = require_devices(conn, network, spec.from, spec.to); !named) {
    return std::move(named.error());
  }
  base::Result<std::int64_t> id =
      detail::insert_access_rule(conn, network, mesh::format_rule_principal(spec.from),
                                 mesh::format_rule_principal(spec.to), spec.allow.bits);
  if (!id) {
    return std::move(id.error());
  }
  return proto::Rule{detail::clamp_to_u64(*id), spec};
}

base::Result<proto::Rule> remove_rule(Store& store, std::string_view network, std::uint64_t id) {
  return remove_listed<proto::Rule>(store.connection(), network, id, &detail::list_rules);
}

// Counts the ranges as given, so `add_port_rule` normalises them before calling. Exactly
// MAX_PORT_RANGES_PER_RULE ranges still pass; one more is refused.
base::Result<void> validate_port_rule(const proto::PortRuleSpec& spec) {
  auto refuse = [](std::string_view text) {
    return StoreError::invalid(std::string(text)).to_error();
  };
  // A rule without ports would be stored with an empty `ports` text and then be listed as an
  // access rule.
  if (spec.ports.empty()) {
    return refuse(mesh::PORT_RULE_NEEDS_PORT);
  }
  if (spec.ports.size() > mesh::MAX_PORT_RANGES_PER_RULE) {
    return refuse(mesh::TOO_MANY_PORT_RANGES);
  }
  // Only the target is limited here; a role or user may still be the source.
  if (std::holds_alternative<proto::Selector::Role>(spec.to.value) ||
      std::holds_alternative<proto::Selector::User>(spec.to.value)) {
    return refuse(mesh::PORT_RULE_TARGETS);
  }
  return base::ok();
}

base::Result<proto::PortRule> add_port_rule(Store& store, std::string_view network,
                                            const proto::PortRuleSpec& spec) {
  SqliteConnection& conn = store.connection();
  if (base::Result<void> refused = detail::refuse_if_signed(conn, network); !refused) {
    return std::move(refused.error());
  }
  // Stored as it lists: a port list that normalises to nothing names no port.
  proto::PortRuleSpec stored = spec;
  // Everything below uses `stored` rather than `spec`, so the checks, the row and the returned
  // rule agree on the same ranges.
  stored.ports = proto::normalize_port_ranges(spec.ports);
  if (base::Result<void> valid = validate_port_rule(stored); !valid) {
    return std::move(valid.error());
  }
  base::Result<std::optional<std::string>> machine = machine_named(conn, network, stored.from);
  if (!machine) {
    return std::move(machine.error());
  }
  if (const std::optional<std::string>& name = *machine) {
    return StoreError::invalid(fmt::format(fmt::runtime(PORT_RULE_FROM_MACHINE), *name)).to_error();
  }
  if (base::Result<void> named = require_devices(conn, network, stored.from, stored.to); !named) {
    return std::move(named.error());
  }
  // The permission value is 0 because port rules don't use it: `list_port_rules` never selects
  // `allow`, and the non-empty port text alone tells the kinds apart.
  base::Result<std::int64_t> id = detail::insert_rule_row(
      conn, network,
      make_rule_row(stored.from, stored.to, 0, proto::format_port_ranges(stored.ports)));
  if (!id) {
    return std::move(id.error());
  }
  return proto::PortRule{detail::clamp_to_u64(*id), std::move(stored)};
}

base::Result<proto::PortRule> remove_port_rule(Store& store, std::string_view network,
                                               std::uint64_t id) {
  return remove_listed<proto::PortRule>(store.connection(), network, id, &detail::list_port_rules);
}

base::Result<std::optional<std::string>>
machine_named_by_selector(Store& store, std::string_view network, const proto::Selector& side) {
  return machine_named(store.connection(), network, side);
}

base::Result<void> require_named_devices_exist(Store& store, std::string_view network,
                                               const proto::Selector& from,
                                               const proto::Selector& to) {
  return require_devices(store.connection(), network, from, to);
}

} // namespace quorvel::control
