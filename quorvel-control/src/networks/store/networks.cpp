/*
 * Reads what the store holds about networks: ids, names, channels, address ranges, settings and
 * the addresses of their devices. Nothing here writes. Addresses are not read whole but put
 * together from the network's range and each device's host number. Some stored values that make no
 * sense are replaced by a default, while a column that cannot be read fails the call.
 */
#include "quorvel/control/networks/store/networks.h"

#include "quorvel/control/store/stored_values.h"

#include "store/sqlite_connection.h"
#include "store/typed_text.h"

#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/typed_text.h"

#include "quorvel/base/escaped_text.h"

#include <fmt/format.h>

namespace quorvel::control {
namespace {

using detail::Row;

// The low 12 bits of an IPv4 address are the host's part, which leaves the upper 20 for the
// network's range.
constexpr std::uint32_t HOST_BITS_MASK = 0xfff;

// The highest byte becomes the first octet: 0x0A010203 is 10.1.2.3. value_of does the reverse.
proto::Ipv4Address ipv4_of(std::uint32_t value) {
  return proto::Ipv4Address{
      {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
       static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}};
}

std::uint32_t value_of(const proto::Ipv4Address& address) {
  // The octets are widened before the shift, since an octet of 128 or more shifted by 24 would not
  // fit a signed int.
  return (std::uint32_t{address.octets[0]} << 24) | (std::uint32_t{address.octets[1]} << 16) |
         (std::uint32_t{address.octets[2]} << 8) | address.octets[3];
}

// Expects the columns in the order get_address_ranges selects them: range_v4, then range_v6.
base::Result<mesh::Ranges> read_ranges(const Row& row) {
  base::Result<std::uint32_t> v4 = row.count32(0);
  if (!v4) {
    return std::move(v4.error());
  }
  base::Result<std::int64_t> v6 = row.integer(1);
  if (!v6) {
    return std::move(v6.error());
  }
  mesh::Ranges ranges;
  ranges.v4 = ipv4_of(*v4);
  // The absolute value, computed unsigned so that the smallest value has one too.
  const std::uint64_t magnitude =
      *v6 < 0 ? 0 - static_cast<std::uint64_t>(*v6) : static_cast<std::uint64_t>(*v6);
  ranges.v6.octets = {};
  // The low 48 bits go into the first six octets, highest byte first, and the octets after them
  // stay zero. A magnitude of 0x0102 gives 0, 0, 0, 0, 1, 2.
  for (int i = 0; i < 6; ++i) {
    ranges.v6.octets[static_cast<std::size_t>(i)] =
        static_cast<std::uint8_t>(magnitude >> (8 * (5 - i)));
  }
  return ranges;
}

// Files the device of the row (`id`, `host`) under its address: the range with the host
// number's low 12 bits in its last 12 bits. A host number outside 16 bits fails the row.
base::Result<void> read_host_address_row(const Row& row, const proto::Ipv4Address& range,
                                         std::map<proto::EndpointId, proto::Ipv4Address>& into) {
  base::Result<std::array<std::uint8_t, 32>> id = row.id32(0);
  if (!id) {
    return std::move(id.error());
  }
  base::Result<std::uint16_t> host = row.port(1);
  if (!host) {
    return std::move(host.error());
  }
  into[proto::EndpointId{*id}] = ipv4_of(value_of(range) | (*host & HOST_BITS_MASK));
  return {};
}

} // namespace

// Trims the name just as create_network does before storing it, so spaces around a typed name do
// not matter.
base::Result<std::string> find_network_by_name(Store& store, std::string_view name) {
  base::Result<std::optional<std::string>> id =
      store.connection()
          .query("SELECT id FROM networks WHERE name = ?1", proto::trim_white_space(name))
          .optional(detail::read_text_column<0>);
  if (!id) {
    return std::move(id.error());
  }
  if (!id->has_value()) {
    return StoreError::not_found(MISSING_NETWORK, base::quoted_text(name)).to_error();
  }
  return std::move(**id);
}

base::Result<std::string> get_network_name(Store& store, std::string_view network) {
  base::Result<std::optional<std::string>> name =
      store.connection()
          .query("SELECT name FROM networks WHERE id = ?1", network)
          .optional(detail::read_text_column<0>);
  if (!name) {
    return std::move(name.error());
  }
  if (!name->has_value()) {
    return StoreError::not_found(MISSING_NETWORK).to_error();
  }
  return std::move(**name);
}

// A stored word that is not a known channel reads as Dev and is not an error.
base::Result<proto::UpdateChannel> get_update_channel(Store& store, std::string_view network) {
  base::Result<std::string> text =
      store.connection()
          .query("SELECT update_channel FROM networks WHERE id = ?1", network)
          .one(detail::read_text_column<0>);
  if (!text) {
    return std::move(text.error());
  }
  return parse_update_channel(*text).value_or(proto::UpdateChannel::Dev);
}

base::Result<mesh::Ranges> get_address_ranges(Store& store, std::string_view network) {
  return store.connection()
      .query("SELECT range_v4, range_v6 FROM networks WHERE id = ?1", network)
      .one(read_ranges);
}

// The ranges come first because each address is built on the IPv4 range. Devices without a host
// number are left out, so a device missing from the map has no address. One bad row fails the
// whole call.
base::Result<RangesAndHosts> load_network_ranges_and_hosts(Store& store, std::string_view network) {
  base::Result<mesh::Ranges> ranges = get_address_ranges(store, network);
  if (!ranges) {
    return std::move(ranges.error());
  }
  RangesAndHosts loaded{*ranges, {}};
  base::Result<void> read =
      store.connection()
          .query("SELECT id, host FROM devices WHERE network = ?1 AND host IS NOT NULL", network)
          .step_rows([&](const Row& row) -> base::Result<bool> {
            if (base::Result<void> filed = read_host_address_row(row, ranges->v4, loaded.addresses);
                !filed) {
              return std::move(filed.error());
            }
            return true;
          });
  if (!read) {
    return std::move(read.error());
  }
  return loaded;
}

base::Result<NetworkSettings> get_network_settings(Store& store, std::string_view network) {
  return store.connection()
      .query("SELECT approve_devices, max_device_age_secs, keep_activity_days, reports, "
             "reports_log, map_size, update_channel FROM networks WHERE id = ?1",
             network)
      .one([](const Row& row) -> base::Result<NetworkSettings> {
        auto in_u32 = [](std::int64_t value) {
          return value >= 0 && value <= 4294967295;
        };
        // The indexes follow the column order of the SELECT, so the two must change together.
        base::Result<bool> approve = row.flag(0);
        base::Result<std::int64_t> max_age = row.integer(1);
        base::Result<std::int64_t> keep_days = row.integer(2);
        base::Result<bool> reports = row.flag(3);
        base::Result<bool> reports_log = row.flag(4);
        base::Result<std::int64_t> map_size = row.integer(5);
        base::Result<std::string> channel = row.text(6);
        // Gathers a pointer to each failed column's error, or null where the read succeeded, and
        // returns the first failure in column order. The values may be dereferenced only after
        // this loop.
        for (const base::Error* failure :
             {approve ? nullptr : &approve.error(), max_age ? nullptr : &max_age.error(),
              keep_days ? nullptr : &keep_days.error(), reports ? nullptr : &reports.error(),
              reports_log ? nullptr : &reports_log.error(), map_size ? nullptr : &map_size.error(),
              channel ? nullptr : &channel.error()}) {
          if (failure != nullptr) {
            return *failure;
          }
        }
        NetworkSettings settings;
        settings.approve_devices = *approve;
        // A negative age reads as 0.
        settings.max_device_age_secs = *max_age > 0 ? *max_age : 0;
        // A number outside 32 bits reads as 0, which set_keep_activity_days uses for keeping
        // activity forever; a plain cast of -1 would give 4294967295 days. The map size below
        // falls back to its default in the same case.
        settings.keep_activity_days =
            in_u32(*keep_days) ? static_cast<std::uint32_t>(*keep_days) : 0;
        settings.reports = proto::Reports{*reports, *reports_log};
        settings.map_size =
            in_u32(*map_size) ? static_cast<std::uint32_t>(*map_size) : DEFAULT_MAP_SIZE;
        settings.update_channel =
            parse_update_channel(*channel).value_or(proto::UpdateChannel::Dev);
        return settings;
      });
}

// Picks one network among those that allow sign-in by email and have a user with this address. A
// network the address owns comes first, then the lowest user id decides. IS yields 0 rather than
// NULL for a network without an owner, so such rows sort with the other non-owned ones. No match
// is an empty optional, not an error.
base::Result<std::optional<std::string>> find_email_sign_in_network(Store& store,
                                                                    std::string_view email) {
  return store.connection()
      .query("SELECT n.id FROM networks n JOIN users u ON u.network = n.id WHERE n.email_sign_in "
             "= 1 AND u.email = ?1 ORDER BY n.owner IS ?1 DESC, u.id LIMIT 1",
             detail::email_lookup_form(email))
      .optional(detail::read_text_column<0>);
}

// Networks that keep activity forever are stored with 0 days and so are not listed.
base::Result<std::vector<std::string>> list_networks_keeping_activity(Store& store) {
  return store.connection()
      .query("SELECT id FROM networks WHERE keep_activity_days > 0")
      .all(detail::read_text_column<0>);
}

} // namespace quorvel::control
