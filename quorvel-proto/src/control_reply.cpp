#include "quorvel/proto/control_reply.h"

namespace quorvel::proto {

using base::Result;

namespace {

// A tail u32 that does not read as one counts as 0; reading goes on after the bytes that
// the attempt took, which is where an older writer's next field would start.
std::uint32_t read_lenient_u32(Reader& reader) {
  return reader.take_varint<std::uint32_t>(32).value_or(0);
}

// Two bools without an option byte. Both bytes are taken whenever they are there, so the
// field after them is found even when one of them is not a bool.
std::optional<Reports> read_lenient_reports(Reader& reader) {
  auto on = reader.take_byte("a bool");
  auto log = reader.take_byte("a bool");
  if (!on || !log || *on > 1 || *log > 1) {
    return std::nullopt;
  }
  return Reports{*on == 1, *log == 1};
}

std::optional<UpdateChannel> read_lenient_channel(Reader& reader) {
  auto present = reader.take_byte("an option's presence byte");
  if (!present || *present != 1) {
    return std::nullopt;
  }
  auto index = reader.take_varint<std::uint32_t>(32);
  if (!index || *index >= variant_count(UpdateChannel{})) {
    return std::nullopt;
  }
  return static_cast<UpdateChannel>(*index);
}

} // namespace

std::string_view control_reply_kind(const ControlReply& reply) {
  return CONTROL_REPLY_KINDS[reply.value.index()];
}

Result<void> Codec<ControlReply::Settings>::encode(Writer& writer,
                                                   const ControlReply::Settings& value) {
  if (auto result = encode_value(writer, value.settings); !result) {
    return result;
  }
  writer.put_varint(value.keep_activity_days);
  if (value.reports) {
    if (auto result = encode_value(writer, *value.reports); !result) {
      return result;
    }
  } else {
    writer.put_raw(ABSENT_REPORTS_BYTES);
  }
  writer.put_varint(value.map_size);
  return encode_value(writer, value.update_channel);
}

Result<void> Codec<ControlReply::Settings>::decode(Reader& reader, ControlReply::Settings& out) {
  if (auto result = decode_value(reader, out.settings); !result) {
    return std::move(result.error()).context("the settings of a Settings reply");
  }
  // Each tail field and all after it keep their defaults once the reply has ended.
  out.keep_activity_days = 0;
  out.reports.reset();
  out.map_size = 0;
  out.update_channel.reset();
  if (reader.at_end()) {
    return {};
  }
  out.keep_activity_days = read_lenient_u32(reader);
  if (reader.at_end()) {
    return {};
  }
  out.reports = read_lenient_reports(reader);
  if (reader.at_end()) {
    return {};
  }
  out.map_size = read_lenient_u32(reader);
  if (reader.at_end()) {
    return {};
  }
  out.update_channel = read_lenient_channel(reader);
  return {};
}

Result<void> Codec<ControlReply::SignedRules>::encode(Writer& writer,
                                                      const ControlReply::SignedRules& value) {
  if (auto result = encode_value(writer, value.newest); !result) {
    return result;
  }
  writer.put_byte(value.keeps_signed_rules ? 1 : 0);
  return {};
}

Result<void> Codec<ControlReply::SignedRules>::decode(Reader& reader,
                                                      ControlReply::SignedRules& out) {
  if (auto result = decode_value(reader, out.newest); !result) {
    return std::move(result.error()).context("the newest version of a SignedRules reply");
  }
  auto flag = reader.take_byte("a bool");
  out.keeps_signed_rules = flag.has_value() && *flag == 1;
  return {};
}

SignedRulesStatus signed_rules_status(const ControlReply& reply) {
  const auto* answer = std::get_if<ControlReply::SignedRules>(&reply.value);
  if (answer == nullptr) {
    return {SignedRulesStatus::NotKnown{}};
  }
  if (answer->newest) {
    return {SignedRulesStatus::Signed{*answer->newest}};
  }
  if (answer->keeps_signed_rules) {
    return {SignedRulesStatus::Unsigned{}};
  }
  return {SignedRulesStatus::NotKnown{}};
}

template base::Result<void> encode_value(Writer&, const ControlReply&);
template base::Result<void> decode_value(Reader&, ControlReply&);
template base::Result<void> encode_value(Writer&, const JoinKeyInfo&);
template base::Result<void> decode_value(Reader&, JoinKeyInfo&);

} // namespace quorvel::proto
