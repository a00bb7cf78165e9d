/*
 * Writes and reads the Fleet and AuditCursor watch events field by field, and sorts watch uploads
 * before they are decoded. Nothing in the bytes names a field, so encode and decode must go
 * through the fields in the same order. Encoding writes all of them, while decoding lets the tail
 * of an event be missing and leaves defaults there. For uploads, an empty optional means one to
 * pass over and an error means one that can't be read.
 */
#include "quorvel/proto/control_watch.h"

#include <limits>

namespace quorvel::proto {

using base::Result;

namespace {

// Whether a length could be read at the reader's position; an older control plane's event
// ends where the length would start, or the length is cut off with the event.
bool length_readable(const Reader& reader) {
  // The probe is a copy, so the real reader stays before the length and the field's own decoder
  // can read it again.
  Reader probe = reader;
  return probe.take_varint<std::uint64_t>(64).has_value();
}

template <class T> Result<void> decode_field(Reader& reader, T& out, std::string_view field) {
  if (auto result = decode_value(reader, out); !result) {
    return std::move(result.error()).context("{} of a Fleet event", field);
  }
  return {};
}

std::optional<Reports> read_lenient_optional_reports(Reader& reader) {
  auto present = reader.take_byte("an option's presence byte");
  // Nothing here can fail the event: a missing presence byte, a 0 or an unknown value such as 2
  // all give no reports.
  if (!present || *present != 1) {
    return std::nullopt;
  }
  auto on = reader.take_byte("a bool");
  auto log = reader.take_byte("a bool");
  // Both bools must be there and be 0 or 1; one bad byte drops the pair, so half-read reports are
  // not returned.
  if (!on || !log || *on > 1 || *log > 1) {
    return std::nullopt;
  }
  return Reports{*on == 1, *log == 1};
}

} // namespace

Result<void> Codec<ControlWatchEvent::Fleet>::encode(Writer& writer,
                                                     const ControlWatchEvent::Fleet& value) {
  // Every field is written, the tail fields too.
  if (auto result = encode_value(writer, value.network); !result) {
    return result;
  }
  if (auto result = encode_value(writer, value.device); !result) {
    return result;
  }
  if (auto result = encode_value(writer, value.devices); !result) {
    return result;
  }
  if (auto result = encode_value(writer, value.relays); !result) {
    return result;
  }
  if (auto result = encode_value(writer, value.fallback); !result) {
    return result;
  }
  // The length goes first, as decode probes for it and then reads the bytes through decode_value.
  writer.put_varint(static_cast<std::uint64_t>(value.run_as.size()));
  writer.put_raw(value.run_as);
  return encode_value(writer, value.reports);
}

Result<void> Codec<ControlWatchEvent::Fleet>::decode(Reader& reader,
                                                     ControlWatchEvent::Fleet& out) {
  if (auto result = decode_field(reader, out.network, "the network"); !result) {
    return result;
  }
  if (auto result = decode_field(reader, out.device, "the device"); !result) {
    return result;
  }
  if (auto result = decode_field(reader, out.devices, "the devices"); !result) {
    return result;
  }
  if (auto result = decode_field(reader, out.relays, "the relays"); !result) {
    return result;
  }
  // Cleared before the early returns below, or an `out` used for an earlier event would keep that
  // event's tail.
  out.fallback.clear();
  out.run_as.clear();
  out.reports.reset();
  // A tail field whose length is missing ends the event; it and all after it keep their
  // defaults.
  if (!length_readable(reader)) {
    return {};
  }
  if (auto result = decode_field(reader, out.fallback, "the fallback relays"); !result) {
    return result;
  }
  // Asked again for each tail field, since an event may hold the fallback relays and end right
  // after them.
  if (!length_readable(reader)) {
    return {};
  }
  if (auto result = decode_field(reader, out.run_as, "the run-as bytes"); !result) {
    return result;
  }
  out.reports = read_lenient_optional_reports(reader);
  return {};
}

Result<void>
Codec<ControlWatchEvent::AuditCursor>::encode(Writer& writer,
                                              const ControlWatchEvent::AuditCursor& value) {
  writer.put_varint(value.log);
  writer.put_varint(value.seq);
  writer.put_byte(value.post_quantum ? 1 : 0);
  return {};
}

Result<void> Codec<ControlWatchEvent::AuditCursor>::decode(Reader& reader,
                                                           ControlWatchEvent::AuditCursor& out) {
  auto log = reader.take_varint<std::uint64_t>(64);
  if (!log) {
    return std::move(log.error()).context("the log of an AuditCursor event");
  }
  auto seq = reader.take_varint<std::uint64_t>(64);
  if (!seq) {
    return std::move(seq.error()).context("the sequence number of an AuditCursor event");
  }
  // Stored only once both numbers are read, so a failed decode leaves `out` as it was.
  out.log = *log;
  out.seq = *seq;
  auto flag = reader.take_byte("a bool");
  // A missing byte, or one other than 1, reads as false and is no error.
  out.post_quantum = flag.has_value() && *flag == 1;
  return {};
}

Result<std::optional<ControlWatchUpload>> read_watch_upload(base::ByteView body) {
  // Compared with the index of the variant's alternative, so it has to follow if the alternatives
  // are reordered.
  constexpr std::uint64_t HALF_INDEX = 2;
  constexpr std::uint64_t KNOWN_UPLOADS = std::variant_size_v<decltype(ControlWatchUpload::value)>;
  auto index = leading_variant_index(body);
  if (!index) {
    return std::move(index.error()).context("reading a watch upload");
  }
  // An index past the known alternatives that still fits 32 bits is passed over; a larger one goes
  // on to the decoder.
  if (*index >= KNOWN_UPLOADS && *index <= std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  // Checked before decoding, so an oversize half costs nothing to refuse.
  if (*index == HALF_INDEX && body.size() > MAX_HALF_UPLOAD_LEN) {
    return std::nullopt;
  }
  auto upload = decode<ControlWatchUpload>(body);
  if (!upload) {
    return std::move(upload.error()).context("reading a watch upload");
  }
  return std::optional<ControlWatchUpload>(std::move(*upload));
}

template base::Result<void> encode_value(Writer&, const ControlWatchEvent&);
template base::Result<void> decode_value(Reader&, ControlWatchEvent&);

} // namespace quorvel::proto
