/*
 * Stores, for each device, its latest signed request for HTTPS certificates, the certificates
 * given in answer, and what it last reported to be serving. Requests and certificates share one
 * row per device, written by separate upserts that leave each other's columns alone; the serving
 * report has a table of its own. Values are kept as encoded bytes. Reading goes in two steps,
 * first the columns by type and then the decoding, so a broken database and an unreadable value
 * give different errors.
 */
#include "quorvel/control/https/https.h"

#include "store/sqlite_connection.h"

#include "quorvel/proto/codec.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::control {
namespace {

using detail::Row;

using Certificates = std::vector<std::vector<std::uint8_t>>;

// The first five columns must keep the order of LIST_CERTS_SQL, since read_https_row reads both by
// position. The sixth is read by get_stored_row alone.
constexpr const char* GET_ROW_SQL =
    "SELECT device, ask, certs, given_ms, given_by, asked_ms FROM https WHERE device = ?1";
// The join limits the list to devices of the given network and supplies the name to sort by; a row
// whose device is gone drops out.
constexpr const char* LIST_CERTS_SQL =
    "SELECT h.device, h.ask, h.certs, h.given_ms, h.given_by FROM https h "
    "JOIN devices d ON d.id = h.device WHERE d.network = ?1 ORDER BY d.name";
constexpr const char* LIST_SERVING_SQL =
    "SELECT s.device, s.serving, s.at_ms FROM https_serving s "
    "JOIN devices d ON d.id = s.device WHERE d.network = ?1 ORDER BY d.name";

StoreError unreadable(std::string_view subject) {
  return StoreError::invalid(https_unreadable(subject));
}

// Stored times are signed. A negative one becomes 0 instead of wrapping round to a huge unsigned
// number.
std::uint64_t time_of(std::int64_t stored) {
  return stored > 0 ? static_cast<std::uint64_t>(stored) : 0;
}

// The columns as stored, checked for their types; decoding comes after, so a column of the
// wrong type is a database failure and an undecodable value a refusal.
struct HttpsRow {
  std::array<std::uint8_t, 32> device{};
  // Empty when no request is waiting, either because none was made or because give_https_certs has
  // cleared it.
  std::optional<base::Bytes> ask;
  std::optional<base::Bytes> certs;
  std::int64_t given_ms = 0;
  std::optional<base::Bytes> given_by;
};

// Reads positions 0 to 4 and stops at the first column that fails. Nothing is decoded here, so an
// error from this function concerns the database and not the content.
base::Result<HttpsRow> read_https_row(const Row& row) {
  HttpsRow out;
  base::Result<std::array<std::uint8_t, 32>> device = row.id32(0);
  if (!device) {
    return std::move(device.error());
  }
  out.device = *device;
  base::Result<std::optional<base::Bytes>> ask = row.optional_bytes(1);
  if (!ask) {
    return std::move(ask.error());
  }
  out.ask = std::move(*ask);
  base::Result<std::optional<base::Bytes>> certs = row.optional_bytes(2);
  if (!certs) {
    return std::move(certs.error());
  }
  out.certs = std::move(*certs);
  base::Result<std::int64_t> given_ms = row.integer(3);
  if (!given_ms) {
    return std::move(given_ms.error());
  }
  out.given_ms = *given_ms;
  base::Result<std::optional<base::Bytes>> given_by = row.optional_bytes(4);
  if (!given_by) {
    return std::move(given_by.error());
  }
  out.given_by = std::move(*given_by);
  return out;
}

// Decodes the columns that are present and leaves the entry's defaults for those that are absent.
// The row is taken by value, so callers move theirs in.
base::Result<proto::Entry> entry_of(HttpsRow row) {
  proto::Entry entry;
  if (row.ask) {
    base::Result<proto::SignedAsk> ask = proto::decode<proto::SignedAsk>(*row.ask);
    if (!ask) {
      return unreadable(HTTPS_ASK_SUBJECT).to_error();
    }
    entry.ask = std::move(*ask);
  }
  if (row.certs) {
    base::Result<Certificates> certs = proto::decode<Certificates>(*row.certs);
    if (!certs) {
      return unreadable(HTTPS_CERTIFICATE_SUBJECT).to_error();
    }
    entry.certs = std::move(*certs);
  }
  if (row.given_by) {
    // The column is plain bytes without the length check that id32 gives the device column, so the
    // length is tested here before the id is built.
    if (row.given_by->size() != 32) {
      return unreadable(HTTPS_DEVICE_SUBJECT).to_error();
    }
    base::Result<proto::EndpointId> giver = proto::EndpointId::from_bytes(*row.given_by);
    if (!giver) {
      return unreadable(HTTPS_DEVICE_SUBJECT).to_error();
    }
    entry.given_by = *giver;
  }
  entry.given_ms = time_of(row.given_ms);
  entry.machine = proto::EndpointId{row.device};
  return entry;
}

// The entry and the stored `asked_ms` (the sixth column of `GET_ROW_SQL`).
struct StoredRow {
  proto::Entry entry;
  // The time of the last request. It stays in the row after the request is cleared, so it does not
  // show by itself that one is waiting.
  std::int64_t asked_ms = 0;
};

base::Result<std::optional<StoredRow>> get_stored_row(detail::SqliteConnection& conn,
                                                      const proto::EndpointId& device) {
  base::Result<std::optional<std::pair<HttpsRow, std::int64_t>>> found =
      conn.query(GET_ROW_SQL, device.bytes())
          .optional([](const Row& row) -> base::Result<std::pair<HttpsRow, std::int64_t>> {
            base::Result<HttpsRow> columns = read_https_row(row);
            if (!columns) {
              return std::move(columns.error());
            }
            base::Result<std::int64_t> asked_ms = row.integer(5);
            if (!asked_ms) {
              return std::move(asked_ms.error());
            }
            return std::pair(std::move(*columns), *asked_ms);
          });
  if (!found) {
    return std::move(found.error());
  }
  std::optional<std::pair<HttpsRow, std::int64_t>>& row = *found;
  // No row is a normal result and not an error; callers must tell an empty optional from a
  // failure.
  if (!row) {
    return std::nullopt;
  }
  base::Result<proto::Entry> entry = entry_of(std::move(row->first));
  if (!entry) {
    return std::move(entry.error());
  }
  return StoredRow{std::move(*entry), row->second};
}

base::Result<proto::MachineServing> read_https_serving_row(const Row& row) {
  base::Result<std::array<std::uint8_t, 32>> device = row.id32(0);
  if (!device) {
    return std::move(device.error());
  }
  base::Result<base::Bytes> bytes = row.bytes(1);
  if (!bytes) {
    return std::move(bytes.error());
  }
  base::Result<std::int64_t> at_ms = row.integer(2);
  if (!at_ms) {
    return std::move(at_ms.error());
  }
  // Decoded after all columns have been read, so a column of the wrong type is reported before
  // unreadable content.
  base::Result<proto::Serving> serving = proto::decode<proto::Serving>(*bytes);
  if (!serving) {
    return unreadable(HTTPS_SERVING_SUBJECT).to_error();
  }
  return proto::MachineServing{proto::EndpointId{*device}, std::move(*serving), time_of(*at_ms)};
}

} // namespace

std::string https_unreadable(std::string_view subject) {
  return fmt::format(fmt::runtime(HTTPS_UNREADABLE), subject);
}

base::Result<void> put_https_ask(Store& store, const proto::SignedAsk& ask) {
  base::Result<base::Bytes> encoded = proto::encode(ask);
  if (!encoded) {
    return unreadable(HTTPS_ASK_SUBJECT).to_error();
  }
  // A newer request replaces the older one, while certificates already given stay in the row. The
  // time stored is the one inside the signed request, which give_https_certs later compares to
  // find out which request was answered.
  return store.connection()
      .query("INSERT INTO https (device, ask, asked_ms) VALUES (?1, ?2, ?3) "
             "ON CONFLICT (device) DO UPDATE SET ask = excluded.ask, asked_ms = excluded.asked_ms",
             ask.ask.machine.bytes(), *encoded, ask.ask.time_ms)
      .execute();
}

base::Result<std::optional<proto::Entry>> get_https_row(Store& store,
                                                        const proto::EndpointId& device) {
  base::Result<std::optional<StoredRow>> found = get_stored_row(store.connection(), device);
  if (!found) {
    return std::move(found.error());
  }
  std::optional<StoredRow>& row = *found;
  if (!row) {
    return std::nullopt;
  }
  return std::move(row->entry);
}

base::Result<std::vector<proto::Entry>> list_https_certs(Store& store, std::string_view network) {
  base::Result<std::vector<HttpsRow>> rows =
      store.connection().query(LIST_CERTS_SQL, network).all(read_https_row);
  if (!rows) {
    return std::move(rows.error());
  }
  std::vector<proto::Entry> entries;
  entries.reserve(rows->size());
  for (HttpsRow& row : *rows) {
    // One unreadable entry fails the whole list, so a caller never gets a list with silent gaps.
    base::Result<proto::Entry> entry = entry_of(std::move(row));
    if (!entry) {
      return std::move(entry.error());
    }
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// Stores certificates for a device and returns the request they answer, or nothing if the waiting
// request is a different one or there is none. The certificates are stored in either case.
base::Result<std::optional<proto::SignedAsk>>
give_https_certs(Store& store, const proto::EndpointId& device, std::uint64_t asked_ms,
                 const Certificates& certs, const proto::EndpointId& given_by,
                 std::uint64_t now_ms) {
  base::Result<base::Bytes> encoded = proto::encode(certs);
  if (!encoded) {
    return unreadable(HTTPS_CERTIFICATE_SUBJECT).to_error();
  }
  detail::SqliteConnection& conn = store.connection();
  // Read before the write, because the update below may clear the very request that has to be
  // returned.
  base::Result<std::optional<StoredRow>> before = get_stored_row(conn, device);
  if (!before) {
    return std::move(before.error());
  }
  // Stored times are clamped the same way as the time compared here.
  const std::int64_t answered = detail::clamp_to_i64(asked_ms);
  std::optional<proto::SignedAsk> answered_ask;
  // With a stored request of time 5000, an answer to 5000 returns that request. If a newer one of
  // time 7000 has replaced it meanwhile, nothing is returned and the newer one goes on waiting.
  if (std::optional<StoredRow>& row = *before; row && row->asked_ms == answered) {
    answered_ask = std::move(row->entry.ask);
  }
  // Inside the update, asked_ms and ask mean the values already in the row, so the request is
  // cleared under the same comparison as above. Answering the same time twice replaces the
  // certificates, but the second call finds no request left to return.
  base::Result<void> written =
      conn.query("INSERT INTO https (device, certs, given_ms, given_by) VALUES (?1, ?2, ?3, ?4) "
                 "ON CONFLICT (device) DO UPDATE SET certs = excluded.certs, "
                 "given_ms = excluded.given_ms, given_by = excluded.given_by, "
                 "ask = CASE WHEN asked_ms = ?5 THEN NULL ELSE ask END",
                 device.bytes(), *encoded, now_ms, given_by.bytes(), answered)
          .execute();
  if (!written) {
    return std::move(written.error());
  }
  return answered_ask;
}

base::Result<void> put_https_serving(Store& store, const proto::EndpointId& device,
                                     const proto::Serving& serving, std::uint64_t now_ms) {
  base::Result<base::Bytes> encoded = proto::encode(serving);
  if (!encoded) {
    return unreadable(HTTPS_SERVING_SUBJECT).to_error();
  }
  // Only the latest report per device is kept, with the time passed in by the caller.
  return store.connection()
      .query(
          "INSERT INTO https_serving (device, serving, at_ms) VALUES (?1, ?2, ?3) "
          "ON CONFLICT (device) DO UPDATE SET serving = excluded.serving, at_ms = excluded.at_ms",
          device.bytes(), *encoded, now_ms)
      .execute();
}

base::Result<std::vector<proto::MachineServing>> list_https_serving(Store& store,
                                                                    std::string_view network) {
  // As with the certificates, a single row that cannot be read makes the whole list fail.
  return store.connection().query(LIST_SERVING_SQL, network).all(read_https_serving_row);
}

} // namespace quorvel::control
