/*
 * Keeps each network's signed rules in the trust tables and serves them from a cache held by the
 * store. Loading takes the cached copy if there is one, and otherwise reads the newest version and
 * verifies it before caching it. Storing compares with the loaded version, writes the trust rows
 * and the ordinary tables in one transaction, and replaces the cached copy only after that
 * succeeded. The remaining functions page through headers, read seals, keep bindings and record
 * how far devices have checked.
 */
#include "quorvel/control/networks/store/signed_rules.h"

#include "quorvel/control/networks/store/connection_map.h"

#include "networks/store/signed_tables.h"
#include "store/sqlite_connection.h"
#include "store/transaction.h"

#include "quorvel/mesh/rules/rules_join.h"
#include "quorvel/proto/codec.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>

namespace quorvel::control {
namespace {

using detail::Row;
using detail::SqliteConnection;

template <class Part>
base::Result<Part> decode_part(base::ByteView bytes, std::string_view what_on_failure) {
  // The decoder's own error is dropped for one that names the part, so a caller learns which
  // stored piece could not be read.
  base::Result<Part> part = proto::decode<Part>(bytes);
  if (!part) {
    return signed_rules_unreadable(what_on_failure).to_error();
  }
  return std::move(*part);
}

// A reader of one blob column decoded as `Part`.
template <class Part> auto part_reader(std::string_view what_on_failure) {
  // The capture is a view and not a copy, so the text passed in must outlive the reader.
  return [what_on_failure](const Row& row) -> base::Result<Part> {
    base::Result<base::Bytes> bytes = row.bytes(0);
    if (!bytes) {
      return std::move(bytes.error());
    }
    return decode_part<Part>(*bytes, what_on_failure);
  };
}

// Both ends are included: first 4 and last 6 read versions 4, 5 and 6, and equal ends read a
// single version. A first above last gives an empty list.
base::Result<std::vector<proto::Seal>> read_seals(SqliteConnection& conn, std::string_view network,
                                                  std::uint64_t first, std::uint64_t last) {
  return conn
      .query("SELECT seal FROM trust_seals WHERE network = ?1 AND number >= ?2 AND number <= ?3 "
             "ORDER BY number",
             network, first, last)
      .all(part_reader<proto::Seal>(A_PQ_SIGNATURE));
}

// The two columns stay raw bytes here; read_and_verify moves them undecoded into the state that is
// checked.
struct TrustRow {
  base::Bytes document;
  base::Bytes directory;
};

base::Result<TrustRow> read_trust_row(const Row& row) {
  base::Result<base::Bytes> document = row.bytes(0);
  if (!document) {
    return std::move(document.error());
  }
  base::Result<base::Bytes> directory = row.bytes(1);
  if (!directory) {
    return std::move(directory.error());
  }
  return TrustRow{std::move(*document), std::move(*directory)};
}

// Only the newest version is verified again: the older ones were verified when they came, and
// the cost of loading must not grow with the chain.
base::Result<mesh::Known> read_and_verify(SqliteConnection& conn, std::string_view network,
                                          TrustRow stored) {
  base::Result<base::Bytes> header_bytes =
      conn.query("SELECT header FROM trust_headers WHERE network = ?1 ORDER BY number DESC LIMIT 1",
                 network)
          .one(detail::read_bytes_column<0>);
  if (!header_bytes) {
    return std::move(header_bytes.error());
  }
  base::Result<proto::SignedHeader> newest =
      decode_part<proto::SignedHeader>(*header_bytes, THE_NEWEST_VERSION);
  if (!newest) {
    return std::move(newest.error());
  }
  // Taken before the header is moved into the state below, since the seals are looked up by it.
  const std::uint64_t number = newest->header.number;
  base::Result<std::vector<proto::Seal>> seals = read_seals(conn, network, number, number);
  if (!seals) {
    return std::move(seals.error());
  }
  // The state holds a chain of one header, with the seals of that same version, so it can be
  // checked without the headers before it.
  proto::TrustState state;
  state.headers.push_back(std::move(*newest));
  state.document = std::move(stored.document);
  state.directory = std::move(stored.directory);
  state.seals = std::move(*seals);
  base::Result<mesh::Known> known = mesh::check_first_rules_version(state);
  // A failed check is reported as damaged stored rules, with the reason found by the check carried
  // along as the cause.
  if (!known) {
    return StoreError::invalid(std::string(SIGNED_RULES_DAMAGED), std::move(known.error()))
        .to_error();
  }
  // The claims were checked when they were taken in.
  base::Result<std::vector<proto::Claim>> claims =
      conn.query("SELECT claim FROM trust_claims WHERE network = ?1 ORDER BY id", network)
          .all(part_reader<proto::Claim>(A_PROOF));
  if (!claims) {
    return std::move(claims.error());
  }
  // The claims are not part of the checked state, so they are joined to the result afterwards.
  known->claims.insert(known->claims.end(), std::make_move_iterator(claims->begin()),
                       std::make_move_iterator(claims->end()));
  return std::move(*known);
}

// Writes the version's rows into the trust tables: the headers and seals above `stored_newest`,
// the bindings the version no longer needs dropped, the document, the directory and the claims.
base::Result<void> write_trust_rows(SqliteConnection& tx, std::string_view network,
                                    std::span<const proto::SignedHeader> received,
                                    const mesh::Known& known, std::uint64_t stored_newest,
                                    std::uint64_t now_ms) {
  // Senders may include headers already stored: with a stored newest of 7, headers 6 and 7 are
  // passed over and 8 is inserted. The statement is a plain INSERT, so this test is what keeps a
  // repeated header from being written again.
  for (const proto::SignedHeader& header : received) {
    if (header.header.number <= stored_newest) {
      continue;
    }
    base::Result<base::Bytes> bytes = encode_signed_rules_part(header);
    if (!bytes) {
      return std::move(bytes.error());
    }
    base::Result<void> inserted =
        tx.query("INSERT INTO trust_headers (network, number, header) VALUES (?1, ?2, ?3)", network,
                 header.header.number, *bytes)
            .execute();
    if (!inserted) {
      return inserted;
    }
  }
  // Seals come from the verified rules and not from the received headers, but the same limit
  // applies to them.
  for (const proto::Seal& seal : known.seals) {
    if (seal.number <= stored_newest) {
      continue;
    }
    base::Result<base::Bytes> bytes = encode_signed_rules_part(seal);
    if (!bytes) {
      return std::move(bytes.error());
    }
    base::Result<void> inserted =
        tx.query("INSERT OR REPLACE INTO trust_seals (network, number, seal) VALUES (?1, ?2, ?3)",
                 network, seal.number, *bytes)
            .execute();
    if (!inserted) {
      return inserted;
    }
  }

  // A binding is kept until the rules carry the device's post-quantum key themselves, or the
  // device is no member any more.
  std::unordered_set<proto::EndpointId> members;
  // Membership is worked out with the claims at now_ms, so it can be wider than the document's own
  // device list.
  for (const mesh::Member& member : mesh::sort_claims_into_members(known, now_ms)) {
    members.insert(member.id);
  }
  std::unordered_set<proto::EndpointId> in_rules;
  // Without a post-quantum part the set stays empty, and then every member keeps its binding.
  if (known.document.pq) {
    for (const proto::KeyDigest& key : known.document.pq->keys) {
      in_rules.insert(key.device);
    }
  }
  base::Result<std::vector<base::Bytes>> bound =
      tx.query("SELECT device FROM trust_bindings WHERE network = ?1", network)
          .all(detail::read_bytes_column<0>);
  if (!bound) {
    return std::move(bound.error());
  }
  for (const base::Bytes& bytes : *bound) {
    base::Result<proto::EndpointId> read = proto::EndpointId::from_bytes(bytes);
    // A device id that cannot be read leaves its row as it is and does not fail the whole version.
    if (!read) {
      continue;
    }
    const proto::EndpointId& device = *read;
    // A member whose key is not in the rules keeps its binding. A member whose key is in them
    // loses it, and so does a device that is no member, whatever the rules carry.
    if (members.contains(device) && !in_rules.contains(device)) {
      continue;
    }
    base::Result<void> dropped =
        tx.query("DELETE FROM trust_bindings WHERE network = ?1 AND device = ?2", network, bytes)
            .execute();
    if (!dropped) {
      return dropped;
    }
  }

  // The bytes are written as the rules hold them, without encoding them anew, because the next
  // load verifies exactly these bytes.
  base::Result<void> trust =
      tx.query("INSERT OR REPLACE INTO trust (network, document, directory) VALUES (?1, ?2, ?3)",
               network, known.document_bytes, known.directory_bytes)
          .execute();
  if (!trust) {
    return trust;
  }
  // Claims are replaced as a whole, so one that the new rules no longer carry disappears. Clearing
  // must come before the inserts below.
  base::Result<void> cleared =
      tx.query("DELETE FROM trust_claims WHERE network = ?1", network).execute();
  if (!cleared) {
    return cleared;
  }
  for (const proto::Claim& claim : known.claims) {
    base::Result<base::Bytes> bytes = encode_signed_rules_part(claim);
    if (!bytes) {
      return std::move(bytes.error());
    }
    base::Result<void> inserted =
        tx.query("INSERT INTO trust_claims (network, claim) VALUES (?1, ?2)", network, *bytes)
            .execute();
    if (!inserted) {
      return inserted;
    }
  }
  return {};
}

} // namespace

// There are three outcomes: an error, a success holding null when the network has no signed rules,
// and a success holding the rules. Callers must test for null as well as for the error. Neither
// errors nor null results are cached, so the next call asks the database again.
base::Result<std::shared_ptr<const mesh::Known>> load_known_rules(Store& store,
                                                                  std::string_view network) {
  Store::KnownCache& cache = store.known_rules();
  if (const auto cached = cache.find(network); cached != cache.end()) {
    return cached->second;
  }
  SqliteConnection& conn = store.connection();
  base::Result<std::optional<TrustRow>> stored =
      conn.query("SELECT document, directory FROM trust WHERE network = ?1", network)
          .optional(read_trust_row);
  if (!stored) {
    return std::move(stored.error());
  }
  std::optional<TrustRow>& row = *stored;
  if (!row) {
    return nullptr;
  }
  base::Result<mesh::Known> known = read_and_verify(conn, network, std::move(*row));
  if (!known) {
    return std::move(known.error());
  }
  auto shared = std::make_shared<const mesh::Known>(std::move(*known));
  // The cache and the caller share one constant object. Replacing the entry later does not disturb
  // those who still hold the older version.
  cache.insert_or_assign(std::string(network), shared);
  return shared;
}

// Expects rules that are already verified and not null; they are not verified again here. The
// previous version has to be loaded before anything is written, because both the limit for new
// headers and the changes to the ordinary tables are worked out from it.
base::Result<std::shared_ptr<const mesh::Known>>
store_signed_rules(Store& store, std::string_view network,
                   std::span<const proto::SignedHeader> received,
                   std::shared_ptr<const mesh::Known> known, std::uint64_t now_ms) {
  assert(known != nullptr && "store_signed_rules needs the verified rules");
  base::Result<std::shared_ptr<const mesh::Known>> previous = load_known_rules(store, network);
  if (!previous) {
    return previous;
  }
  // Zero stands for no stored version, so headers numbered from 1 up all count as new.
  const std::uint64_t stored_newest = *previous ? (*previous)->newest_number() : 0;
  // Refused before the transaction starts, so the tables are untouched when the document's bytes
  // are absent.
  if (known->document_bytes.empty()) {
    return signed_rules_unreadable(THE_DOCUMENT).to_error();
  }
  // The trust rows and the tables derived from them go into one transaction, so that they cannot
  // end up describing different versions. On a network's first version the previous pointer handed
  // on is null.
  base::Result<void> stored = detail::with_deferred_transaction(
      store.connection(), [&](SqliteConnection& tx) -> base::Result<void> {
        base::Result<void> written =
            write_trust_rows(tx, network, received, *known, stored_newest, now_ms);
        if (!written) {
          return written;
        }
        return detail::apply_signed_rules_to_tables(tx, network, previous->get(), *known, now_ms);
      });
  if (!stored) {
    return std::move(stored.error());
  }
  // Done only after the transaction succeeded; set earlier, the cache could serve a version that
  // the database does not have.
  store.known_rules().insert_or_assign(std::string(network), known);
  // The version is stored for good by now; a caller told of this failure may hand the same
  // version in again, which stores nothing twice and removes what is left.
  if (base::Result<void> applied = apply_reports_setting(store, network); !applied) {
    return std::move(applied.error());
  }
  return known;
}

// Returns headers in rising order, bounded by both a count and a size. A caller can go on from the
// number of the last header it got.
base::Result<std::vector<proto::SignedHeader>>
list_trust_headers_after(Store& store, std::string_view network, std::uint64_t after,
                         std::size_t limit, std::size_t byte_budget) {
  std::vector<proto::SignedHeader> headers;
  std::size_t total = 0;
  base::Result<void> read =
      store.connection()
          .query("SELECT header FROM trust_headers WHERE network = ?1 AND number > ?2 ORDER BY "
                 "number LIMIT ?3",
                 network, after, static_cast<std::uint64_t>(limit))
          .step_rows([&](const Row& row) -> base::Result<bool> {
            base::Result<base::Bytes> bytes = row.bytes(0);
            if (!bytes) {
              return std::move(bytes.error());
            }
            // The first header is taken whatever its size, so a large one cannot stall a caller.
            // With a budget of 100 and sizes 60, 30 and 20, the first two bring the total to 90
            // and the third stops the reading, as 20 is more than the 10 left. The min matters
            // after an oversized first header: with a total of 150 the unsigned subtraction would
            // wrap, whereas now 0 is left.
            if (!headers.empty() && bytes->size() > byte_budget - std::min(total, byte_budget)) {
              return false;
            }
            total += bytes->size();
            base::Result<proto::SignedHeader> header =
                decode_part<proto::SignedHeader>(*bytes, A_VERSION);
            if (!header) {
              return std::move(header.error());
            }
            headers.push_back(std::move(*header));
            return true;
          });
  if (!read) {
    return std::move(read.error());
  }
  return headers;
}

base::Result<std::vector<proto::Seal>> list_trust_seals(Store& store, std::string_view network,
                                                        std::uint64_t first, std::uint64_t last) {
  return read_seals(store.connection(), network, first, last);
}

base::Result<std::vector<proto::Binding>> list_trust_bindings(Store& store,
                                                              std::string_view network) {
  return store.connection()
      .query("SELECT binding FROM trust_bindings WHERE network = ?1 ORDER BY device", network)
      .all(part_reader<proto::Binding>(A_PQ_KEY));
}

// True means the binding was added; false means the insert was ignored and the stored row stays as
// it was, so a later binding does not replace an earlier one.
base::Result<bool> insert_trust_binding(Store& store, std::string_view network,
                                        const proto::Binding& binding) {
  base::Result<base::Bytes> bytes = encode_signed_rules_part(binding);
  if (!bytes) {
    return std::move(bytes.error());
  }
  base::Result<std::int64_t> changed =
      store.connection()
          .query("INSERT OR IGNORE INTO trust_bindings (network, device, binding) VALUES (?1, ?2, "
                 "?3)",
                 network, binding.device.bytes(), *bytes)
          .run();
  if (!changed) {
    return std::move(changed.error());
  }
  return *changed > 0;
}

base::Result<std::vector<proto::Checked>> list_checked_devices(Store& store,
                                                               std::string_view network) {
  return store.connection()
      .query("SELECT id, checked FROM devices WHERE network = ?1 AND checked > 0 ORDER BY id",
             network)
      .all([](const Row& row) -> base::Result<proto::Checked> {
        base::Result<std::array<std::uint8_t, 32>> id = row.id32(0);
        if (!id) {
          return std::move(id.error());
        }
        base::Result<std::int64_t> checked = row.integer(1);
        if (!checked) {
          return std::move(checked.error());
        }
        // The test before the cast keeps a negative number from turning into a huge unsigned one.
        return proto::Checked{proto::EndpointId{*id},
                              *checked < 1 ? 0 : static_cast<std::uint64_t>(*checked)};
      });
}

// Returns the number as stored, which may be lower than the one reported: with newest version 9, a
// report of 12 is stored as 9, and without signed rules 0 is stored. The number is written over
// the old one even when it is lower.
base::Result<std::uint64_t> store_checked_number(Store& store, std::string_view network,
                                                 const proto::EndpointId& device,
                                                 std::uint64_t reported) {
  base::Result<std::shared_ptr<const mesh::Known>> known = load_known_rules(store, network);
  if (!known) {
    return std::move(known.error());
  }
  // The column is a signed integer: a number above any real version is cut to fit it.
  const std::uint64_t checked =
      *known == nullptr ? 0
                        : detail::clamp_to_u64(
                              detail::clamp_to_i64(std::min(reported, (*known)->newest_number())));
  base::Result<std::int64_t> changed =
      store.connection()
          .query("UPDATE devices SET checked = ?1 WHERE id = ?2", checked, device.bytes())
          .run();
  if (!changed) {
    return std::move(changed.error());
  }
  return checked;
}

base::Result<std::optional<std::uint16_t>> get_device_host(Store& store,
                                                           const proto::EndpointId& device) {
  // The outer optional tells whether the device has a row, the inner one whether that row has a
  // host number.
  base::Result<std::optional<std::optional<std::uint16_t>>> host =
      store.connection()
          .query("SELECT host FROM devices WHERE id = ?1", device.bytes())
          .optional([](const Row& row) -> base::Result<std::optional<std::uint16_t>> {
            if (row.is_null(0)) {
              return std::nullopt;
            }
            base::Result<std::uint16_t> number = row.port(0);
            if (!number) {
              return std::move(number.error());
            }
            return *number;
          });
  if (!host) {
    return std::move(host.error());
  }
  // Both kinds of empty become one, so the caller cannot tell an unknown device from one without a
  // number.
  return host->value_or(std::nullopt);
}

} // namespace quorvel::control
