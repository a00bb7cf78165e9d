/*
 * Keeps the subnets and the exit that machines offer to their network, and an admin's refusals of
 * them. A row has two marks: `offered`, which follows the machine, and `refused`, which follows
 * the admin. Withdrawing deletes a row that was not refused and keeps a refused one with `offered
 * = 0`, so a machine cannot shed a refusal by withdrawing and offering again. The lists show
 * offered rows only, refused ones included. The set functions also return what changed against the
 * earlier state.
 */
#include "quorvel/control/networks/offers.h"

#include "quorvel/control/networks/subnet_server.h"

#include "store/row_readers.h"
#include "store/sqlite_connection.h"
#include "store/transaction.h"

#include "quorvel/base/escaped_text.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace quorvel::control {
namespace {

using detail::Row;
using detail::SqliteConnection;

// The join limits the list to devices of one network, and `offered = 1` hides refusals kept for
// withdrawn offers. `read_subnet_offer` reads the columns by position, so their order here and the
// indexes there must change together. Name and subnet settle the order of offers made at the same
// millisecond.
constexpr const char* LIST_SUBNETS_SQL =
    "SELECT o.device, o.subnet, o.since_ms, o.refused FROM subnet_offers o "
    "JOIN devices d ON d.id = o.device WHERE d.network = ?1 AND o.offered = 1 "
    "ORDER BY o.since_ms, d.name, o.subnet";
// The same filter for exits. A device has at most one exit row, so time and name are enough to
// order them.
constexpr const char* LIST_EXITS_SQL =
    "SELECT o.device, o.since_ms, o.refused FROM exit_offers o "
    "JOIN devices d ON d.id = o.device WHERE d.network = ?1 AND o.offered = 1 "
    "ORDER BY o.since_ms, d.name";

// The stored value is signed; a negative one becomes 0 instead of wrapping to a huge unsigned
// time.
std::uint64_t time_of(std::int64_t stored) {
  return stored > 0 ? static_cast<std::uint64_t>(stored) : 0;
}

// The stored text form read back: an address, or an address, "/" and a decimal length of at
// most the family's bit length.
std::optional<proto::Subnet> parse_stored_subnet(std::string_view text) {
  const std::size_t slash = text.find('/');
  // Without a slash, `slash` is `npos` and `substr` takes the whole text, so one call serves both
  // forms.
  const base::Result<proto::IpAddress> address = proto::IpAddress::parse(text.substr(0, slash));
  if (!address) {
    return std::nullopt;
  }
  const auto full = static_cast<std::uint8_t>(address->bit_length());
  // A bare address means that single host: an IPv4 address gets length 32.
  if (slash == std::string_view::npos) {
    return proto::Subnet{*address, full};
  }
  const std::string_view digits = text.substr(slash + 1);
  unsigned length = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  // The whole rest must be one number in range. For an IPv4 address "/24" passes, while "/",
  // "/24x", "/-1" and "/33" are refused; checking `end` is what catches the trailing "x", because
  // `from_chars` stops there without an error.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      length > full) {
    return std::nullopt;
  }
  return proto::Subnet{*address, static_cast<std::uint8_t>(length)};
}

// The row's offer; none, with a warning, when its subnet text does not read (a row written
// before offers were checked as they are now), so that one such row does not take the other
// offers of the network with it.
base::Result<std::optional<proto::SubnetOffer>> read_subnet_offer(const Row& row) {
  base::Result<std::array<std::uint8_t, 32>> device = row.id32(0);
  if (!device) {
    return std::move(device.error());
  }
  base::Result<std::string> text = row.text(1);
  if (!text) {
    return std::move(text.error());
  }
  base::Result<std::int64_t> since_ms = row.integer(2);
  if (!since_ms) {
    return std::move(since_ms.error());
  }
  base::Result<bool> refused = row.flag(3);
  if (!refused) {
    return std::move(refused.error());
  }
  const proto::EndpointId machine{*device};
  // Two kinds of failure are kept apart: a column that cannot be read fails the whole list, while
  // subnet text that does not parse only leaves out its own row.
  const std::optional<proto::Subnet> subnet = parse_stored_subnet(*text);
  if (!subnet) {
    subnet_logger()
        .with("machine", machine.short_id())
        .with("subnet", base::quoted_text(*text))
        .warn("{}", OFFER_UNREADABLE_LOG);
    return std::nullopt;
  }
  return proto::SubnetOffer{machine, *subnet, time_of(*since_ms), *refused};
}

// A linear search, so comparing two lists costs the product of their lengths.
bool holds(const std::vector<proto::Subnet>& subnets, const proto::Subnet& subnet) {
  return std::find(subnets.begin(), subnets.end(), subnet) != subnets.end();
}

// Deletes the row when no admin said no to it, else keeps the no and marks it withdrawn.
base::Result<void> withdraw_subnet(SqliteConnection& conn, const proto::EndpointId& machine,
                                   const std::string& subnet) {
  base::Result<void> deleted =
      conn.query("DELETE FROM subnet_offers WHERE device = ?1 AND subnet = ?2 AND refused = 0",
                 machine.bytes(), subnet)
          .execute();
  if (!deleted) {
    return deleted;
  }
  // After the delete, only a refused row can still match. If there is none, this updates nothing
  // and still succeeds.
  return conn
      .query("UPDATE subnet_offers SET offered = 0 WHERE device = ?1 AND subnet = ?2",
             machine.bytes(), subnet)
      .execute();
}

} // namespace

// `subnets` is the machine's complete list, not an addition to it. With A and B offered and {B, C,
// C} given, C is added, A is withdrawn and B is left untouched; an empty list withdraws all that
// is listed for the machine. The returned change holds just these differences, so giving the same
// list again returns an empty one.
base::Result<SubnetOfferChange> set_subnet_offers(Store& store, std::string_view network,
                                                  const proto::EndpointId& machine,
                                                  const std::vector<proto::Subnet>& subnets,
                                                  std::uint64_t now_ms) {
  base::Result<std::vector<proto::SubnetOffer>> offered = list_subnet_offers(store, network);
  if (!offered) {
    return std::move(offered.error());
  }
  std::vector<proto::Subnet> current;
  // The list covers the whole network, so the offers of other machines are left out here;
  // otherwise they would be counted as withdrawn.
  for (const proto::SubnetOffer& offer : *offered) {
    if (offer.machine == machine) {
      current.push_back(offer.subnet);
    }
  }
  SubnetOfferChange change;
  for (const proto::Subnet& subnet : subnets) {
    // A subnet named twice is one offer.
    if (!holds(current, subnet) && !holds(change.added, subnet)) {
      change.added.push_back(subnet);
    }
  }
  for (const proto::Subnet& subnet : current) {
    if (!holds(subnets, subnet)) {
      change.withdrawn.push_back(subnet);
    }
  }
  // All writes share one transaction. The first that fails ends it with its error, and the caller
  // then gets that error and not the change.
  base::Result<void> written = detail::with_deferred_transaction(
      store.connection(), [&](SqliteConnection& tx) -> base::Result<void> {
        for (const proto::Subnet& subnet : change.withdrawn) {
          if (base::Result<void> done = withdraw_subnet(tx, machine, proto::to_string(subnet));
              !done) {
            return done;
          }
        }
        for (const proto::Subnet& subnet : change.added) {
          // A refused and withdrawn offer comes back refused, with its first time.
          base::Result<void> done =
              tx.query("INSERT INTO subnet_offers (device, subnet, since_ms) VALUES (?1, ?2, ?3) "
                       "ON CONFLICT (device, subnet) DO UPDATE SET offered = 1",
                       machine.bytes(), proto::to_string(subnet), now_ms)
                  .execute();
          if (!done) {
            return done;
          }
        }
        return {};
      });
  if (!written) {
    return std::move(written.error());
  }
  return change;
}

// Returns true only if this call set the refusal. It is false, without an error, when the subnet
// is not offered now, was refused before, or belongs to a device of another network; the subquery
// on `devices` is what holds an admin to their own network.
base::Result<bool> refuse_subnet_offer(Store& store, std::string_view network,
                                       const proto::EndpointId& machine,
                                       const proto::Subnet& subnet) {
  base::Result<std::int64_t> changed =
      store.connection()
          .query("UPDATE subnet_offers SET refused = 1 WHERE device = ?2 AND subnet = ?3 "
                 "AND refused = 0 AND offered = 1 "
                 "AND device IN (SELECT id FROM devices WHERE network = ?1)",
                 network, machine.bytes(), proto::to_string(subnet))
          .run();
  if (!changed) {
    return std::move(changed.error());
  }
  return *changed > 0;
}

base::Result<std::vector<proto::SubnetOffer>> list_subnet_offers(Store& store,
                                                                 std::string_view network) {
  // Each row reads as an optional, empty where the subnet text did not parse. The loop below drops
  // the empty ones and keeps the order of the query.
  base::Result<std::vector<std::optional<proto::SubnetOffer>>> rows =
      store.connection().query(LIST_SUBNETS_SQL, network).all(read_subnet_offer);
  if (!rows) {
    return std::move(rows.error());
  }
  std::vector<proto::SubnetOffer> offers;
  for (std::optional<proto::SubnetOffer>& row : *rows) {
    if (row) {
      offers.push_back(std::move(*row));
    }
  }
  return offers;
}

// Sets or withdraws the machine's exit offer and reports two things: whether the offered state
// changed, and whether the offer now made stands refused. Offering again after a refused offer was
// withdrawn gives {true, true}; withdrawing what was never offered gives {false, false}.
base::Result<ExitOfferChange> set_exit_offer(Store& store, const proto::EndpointId& machine,
                                             ExitOffering offering, std::uint64_t now_ms) {
  const bool offer = offering == ExitOffering::Offer;
  return detail::with_deferred_transaction(
      store.connection(), [&](SqliteConnection& tx) -> base::Result<ExitOfferChange> {
        struct Stored {
          bool offered = false;
          bool refused = false;
        };
        // Read before the write and in the same transaction, because the write replaces the state
        // that the result is compared with. No row means not offered and not refused.
        base::Result<std::optional<Stored>> stored =
            tx.query("SELECT offered, refused FROM exit_offers WHERE device = ?1", machine.bytes())
                .optional([](const Row& row) -> base::Result<Stored> {
                  base::Result<bool> offered = row.flag(0);
                  if (!offered) {
                    return std::move(offered.error());
                  }
                  base::Result<bool> refused = row.flag(1);
                  if (!refused) {
                    return std::move(refused.error());
                  }
                  return Stored{*offered, *refused};
                });
        if (!stored) {
          return std::move(stored.error());
        }
        base::Result<void> written;
        if (offer) {
          // On conflict only `offered` is set, so an existing row keeps its first time and any
          // refusal.
          written = tx.query("INSERT INTO exit_offers (device, since_ms) VALUES (?1, ?2) "
                             "ON CONFLICT (device) DO UPDATE SET offered = 1",
                             machine.bytes(), now_ms)
                        .execute();
        } else {
          // Same rule as `withdraw_subnet`: an offer without a refusal is deleted, and the update
          // then marks a refused one as withdrawn.
          written =
              tx.query("DELETE FROM exit_offers WHERE device = ?1 AND refused = 0", machine.bytes())
                  .execute();
          if (written) {
            written =
                tx.query("UPDATE exit_offers SET offered = 0 WHERE device = ?1", machine.bytes())
                    .execute();
          }
        }
        if (!written) {
          return std::move(written.error());
        }
        // The row may exist with `offered` false, as a kept refusal, so its presence alone does
        // not mean that the exit was offered.
        const bool was_offered = stored->has_value() && (*stored)->offered;
        return ExitOfferChange{offer != was_offered,
                               offer && stored->has_value() && (*stored)->refused};
      });
}

// Works as `refuse_subnet_offer` does, for the device's single exit row, with the same meaning of
// false.
base::Result<bool> refuse_exit_offer(Store& store, std::string_view network,
                                     const proto::EndpointId& machine) {
  base::Result<std::int64_t> changed =
      store.connection()
          .query("UPDATE exit_offers SET refused = 1 WHERE device = ?2 AND refused = 0 "
                 "AND offered = 1 AND device IN (SELECT id FROM devices WHERE network = ?1)",
                 network, machine.bytes())
          .run();
  if (!changed) {
    return std::move(changed.error());
  }
  return *changed > 0;
}

base::Result<std::vector<proto::ExitOffer>> list_exit_offers(Store& store,
                                                             std::string_view network) {
  return store.connection().query(LIST_EXITS_SQL, network).all(detail::read_exit_offer_row);
}

} // namespace quorvel::control
