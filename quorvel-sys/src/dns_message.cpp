#include "quorvel/sys/dns_message.h"

#include "quorvel/base/escaped_text.h"
#include "quorvel/base/failure.h"

#include <ldns/ldns.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quorvel::sys {
namespace {

constexpr std::size_t MAX_NAME_WIRE_LEN = 255;
constexpr std::size_t MAX_STRING_LEN = 255;
constexpr std::uint8_t QR_BIT = 0x80;
constexpr std::size_t IPV4_LEN = 4;
constexpr std::size_t IPV6_LEN = 16;

struct PktFree {
  void operator()(ldns_pkt* pkt) const { ldns_pkt_free(pkt); }
};
struct RrFree {
  void operator()(ldns_rr* rr) const { ldns_rr_free(rr); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;
using RrPtr = std::unique_ptr<ldns_rr, RrFree>;

std::uint8_t fold_case(std::uint8_t byte) {
  return byte >= 'A' && byte <= 'Z' ? static_cast<std::uint8_t>(byte + ('a' - 'A')) : byte;
}

base::Error not_a_name(std::string_view name) {
  return base::Error::of_kind(base::ErrorKind::InvalidInput, "not a domain name: {}",
                              base::quoted_text(name));
}

// The name's wire form: length-prefixed labels ending in the root's 0.
base::Result<base::Bytes> name_wire(std::string_view name) {
  base::Bytes wire;
  std::string label;
  bool escaped = false;
  auto end_label = [&]() -> bool {
    if (label.empty() || label.size() > DNS_MAX_LABEL_LEN) {
      return false;
    }
    wire.push_back(static_cast<std::uint8_t>(label.size()));
    wire.insert(wire.end(), label.begin(), label.end());
    label.clear();
    return true;
  };
  // A final dot only says the name is whole.
  if (name.size() > 1 && name.back() == '.' && name[name.size() - 2] != '\\') {
    name.remove_suffix(1);
  }
  if (name == ".") {
    name = {};
  }
  for (const char c : name) {
    if (escaped) {
      label.push_back(c);
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '.') {
      if (!end_label()) {
        return not_a_name(name);
      }
    } else {
      label.push_back(c);
    }
  }
  if (escaped || (!name.empty() && !end_label())) {
    return not_a_name(name);
  }
  wire.push_back(0);
  if (wire.size() > MAX_NAME_WIRE_LEN) {
    return not_a_name(name);
  }
  return wire;
}

ldns_rdf* name_rdf(const base::Bytes& wire) {
  return ldns_rdf_new_frm_data(LDNS_RDF_TYPE_DNAME, wire.size(), wire.data());
}

// A name that callers hand in as a constant or read from a message: one that is no name is a
// fault of the caller.
ldns_rdf* name_rdf_of_text(std::string_view name) {
  base::Result<base::Bytes> wire = name_wire(name);
  base::check_bug(wire.has_value(), "a DNS record's name is a domain name");
  return name_rdf(*wire);
}

std::string name_text(const ldns_rdf* name) {
  std::string text;
  const std::uint8_t* data = ldns_rdf_data(name);
  const std::size_t size = ldns_rdf_size(name);
  for (std::size_t at = 0; at < size && data[at] != 0;) {
    const std::size_t length = data[at];
    if (at + 1 + length > size) {
      break;
    }
    if (!text.empty()) {
      text.push_back('.');
    }
    for (std::size_t i = 0; i < length; ++i) {
      const char c = static_cast<char>(data[at + 1 + i]);
      if (c == '.' || c == '\\') {
        text.push_back('\\');
      }
      text.push_back(c);
    }
    at += 1 + length;
  }
  return text;
}

base::Bytes wire_of(const ldns_pkt* pkt) {
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  // Only an allocation failure makes this fail, and no message can be written without it.
  if (ldns_pkt2wire(&wire, pkt, &size) != LDNS_STATUS_OK) {
    std::abort();
  }
  base::Bytes bytes(wire, wire + size);
  std::free(wire);
  return bytes;
}

std::optional<base::IpAddress> address_of(const ldns_rr* rr) {
  if (ldns_rr_rd_count(rr) != 1) {
    return std::nullopt;
  }
  const ldns_rdf* rdf = ldns_rr_rdf(rr, 0);
  if (ldns_rdf_get_type(rdf) == LDNS_RDF_TYPE_A && ldns_rdf_size(rdf) == IPV4_LEN) {
    base::Ipv4Address v4;
    std::memcpy(v4.octets.data(), ldns_rdf_data(rdf), IPV4_LEN);
    return base::IpAddress(v4);
  }
  if (ldns_rdf_get_type(rdf) == LDNS_RDF_TYPE_AAAA && ldns_rdf_size(rdf) == IPV6_LEN) {
    base::Ipv6Address v6;
    std::memcpy(v6.octets.data(), ldns_rdf_data(rdf), IPV6_LEN);
    return base::IpAddress(v6);
  }
  return std::nullopt;
}

// A TXT record is character strings of a length byte and that many bytes each.
std::vector<std::string> strings_of(const ldns_rr* rr) {
  std::vector<std::string> strings;
  for (std::size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
    const ldns_rdf* rdf = ldns_rr_rdf(rr, i);
    const std::size_t size = ldns_rdf_size(rdf);
    const std::uint8_t* data = ldns_rdf_data(rdf);
    if (size == 0 || data[0] + std::size_t{1} > size) {
      continue;
    }
    strings.emplace_back(reinterpret_cast<const char*>(data) + 1, data[0]);
  }
  return strings;
}

DnsReadRecord read_record(const ldns_rr* rr) {
  DnsReadRecord record;
  record.owner = name_text(ldns_rr_owner(rr));
  record.type = static_cast<std::uint16_t>(ldns_rr_get_type(rr));
  record.record_class = static_cast<std::uint16_t>(ldns_rr_get_class(rr));
  record.ttl = ldns_rr_ttl(rr);
  switch (record.type) {
  case DNS_RR_A:
  case DNS_RR_AAAA:
    record.address = address_of(rr);
    break;
  case DNS_RR_CNAME:
    if (ldns_rr_rd_count(rr) == 1) {
      record.target = name_text(ldns_rr_rdf(rr, 0));
    }
    break;
  case DNS_RR_TXT:
    record.strings = strings_of(rr);
    break;
  default:
    break;
  }
  return record;
}

ldns_pkt_section section_of(DnsSection section) {
  switch (section) {
  case DnsSection::Answer:
    return LDNS_SECTION_ANSWER;
  case DnsSection::Authority:
    return LDNS_SECTION_AUTHORITY;
  case DnsSection::Additional:
    return LDNS_SECTION_ADDITIONAL;
  }
  return LDNS_SECTION_ANSWER;
}

} // namespace

struct DnsMessageWriter::Message {
  PktPtr pkt{ldns_pkt_new()};
  // The question's name, for records without an owner of their own.
  ldns_rdf* question_name = nullptr;

  RrPtr record(std::uint16_t type, std::uint32_t ttl, std::optional<std::string_view> owner) {
    base::check_bug(owner.has_value() || question_name != nullptr,
                    "a DNS record owned by the question's name follows the question");
    RrPtr rr(ldns_rr_new());
    ldns_rr_set_owner(rr.get(), owner ? name_rdf_of_text(*owner) : ldns_rdf_clone(question_name));
    ldns_rr_set_type(rr.get(), static_cast<ldns_rr_type>(type));
    ldns_rr_set_class(rr.get(), LDNS_RR_CLASS_IN);
    ldns_rr_set_ttl(rr.get(), ttl);
    return rr;
  }
  void push(DnsSection section, RrPtr rr) {
    ldns_pkt_push_rr(pkt.get(), section_of(section), rr.release());
  }
  void set_question(RrPtr question) {
    question_name = ldns_rr_owner(question.get());
    ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_QUESTION, question.release());
  }
};

DnsMessageWriter::DnsMessageWriter() : message_(std::make_unique<Message>()) {}
DnsMessageWriter::~DnsMessageWriter() = default;
DnsMessageWriter::DnsMessageWriter(DnsMessageWriter&&) noexcept = default;
DnsMessageWriter& DnsMessageWriter::operator=(DnsMessageWriter&&) noexcept = default;

void DnsMessageWriter::set_id(std::uint16_t id) {
  ldns_pkt_set_id(message_->pkt.get(), id);
}
void DnsMessageWriter::set_opcode(std::uint8_t opcode) {
  ldns_pkt_set_opcode(message_->pkt.get(), static_cast<ldns_pkt_opcode>(opcode));
}
void DnsMessageWriter::set_response(bool on) {
  ldns_pkt_set_qr(message_->pkt.get(), on);
}
void DnsMessageWriter::set_authoritative(bool on) {
  ldns_pkt_set_aa(message_->pkt.get(), on);
}
void DnsMessageWriter::set_truncated(bool on) {
  ldns_pkt_set_tc(message_->pkt.get(), on);
}
void DnsMessageWriter::set_recursion_desired(bool on) {
  ldns_pkt_set_rd(message_->pkt.get(), on);
}
void DnsMessageWriter::set_recursion_available(bool on) {
  ldns_pkt_set_ra(message_->pkt.get(), on);
}
void DnsMessageWriter::set_rcode(std::uint8_t rcode) {
  ldns_pkt_set_rcode(message_->pkt.get(), rcode & 0x0f);
}

base::Result<void> DnsMessageWriter::set_question(std::string_view name, std::uint16_t type,
                                                  std::uint16_t question_class) {
  base::Result<base::Bytes> wire = name_wire(name);
  if (!wire) {
    return std::move(wire.error());
  }
  RrPtr question(ldns_rr_new());
  ldns_rr_set_question(question.get(), true);
  ldns_rr_set_owner(question.get(), name_rdf(*wire));
  ldns_rr_set_type(question.get(), static_cast<ldns_rr_type>(type));
  ldns_rr_set_class(question.get(), static_cast<ldns_rr_class>(question_class));
  message_->set_question(std::move(question));
  return base::ok();
}

bool DnsMessageWriter::set_question_bytes(base::ByteView question) {
  ldns_rr* read = nullptr;
  std::size_t at = 0;
  if (ldns_wire2rr(&read, question.data(), question.size(), &at, LDNS_SECTION_QUESTION) !=
      LDNS_STATUS_OK) {
    return false;
  }
  message_->set_question(RrPtr(read));
  return true;
}

void DnsMessageWriter::add_address(DnsSection section, const base::IpAddress& address,
                                   std::uint32_t ttl, std::optional<std::string_view> owner) {
  RrPtr rr = message_->record(address.is_v4() ? DNS_RR_A : DNS_RR_AAAA, ttl, owner);
  const base::ByteView data = address.octets();
  ldns_rr_push_rdf(rr.get(),
                   ldns_rdf_new_frm_data(address.is_v4() ? LDNS_RDF_TYPE_A : LDNS_RDF_TYPE_AAAA,
                                         data.size(), data.data()));
  message_->push(section, std::move(rr));
}

void DnsMessageWriter::add_alias(DnsSection section, std::string_view target, std::uint32_t ttl,
                                 std::optional<std::string_view> owner) {
  RrPtr rr = message_->record(DNS_RR_CNAME, ttl, owner);
  ldns_rr_push_rdf(rr.get(), name_rdf_of_text(target));
  message_->push(section, std::move(rr));
}

void DnsMessageWriter::add_texts(DnsSection section, const std::vector<std::string>& strings,
                                 std::uint32_t ttl, std::optional<std::string_view> owner) {
  RrPtr rr = message_->record(DNS_RR_TXT, ttl, owner);
  for (const std::string& text : strings) {
    base::check_bug(text.size() <= MAX_STRING_LEN, "a TXT string holds at most 255 bytes");
    std::string string(1, static_cast<char>(text.size()));
    string += text;
    ldns_rr_push_rdf(rr.get(),
                     ldns_rdf_new_frm_data(LDNS_RDF_TYPE_STR, string.size(), string.data()));
  }
  message_->push(section, std::move(rr));
}

void DnsMessageWriter::add_soa(DnsSection section, std::string_view zone, std::string_view mailbox,
                               const DnsSoaTimes& times, std::uint32_t ttl) {
  RrPtr rr = message_->record(DNS_RR_SOA, ttl, zone);
  ldns_rr_push_rdf(rr.get(), name_rdf_of_text(zone));
  ldns_rr_push_rdf(rr.get(), name_rdf_of_text(mailbox));
  for (const std::uint32_t value :
       {times.serial, times.refresh, times.retry, times.expire, times.minimum}) {
    ldns_rr_push_rdf(rr.get(), ldns_native2rdf_int32(LDNS_RDF_TYPE_INT32, value));
  }
  message_->push(section, std::move(rr));
}

void DnsMessageWriter::set_edns(std::uint16_t udp_size, std::uint8_t extended_rcode) {
  ldns_pkt_set_edns_udp_size(message_->pkt.get(), udp_size);
  ldns_pkt_set_edns_extended_rcode(message_->pkt.get(), extended_rcode);
}

base::Bytes DnsMessageWriter::bytes() const {
  return wire_of(message_->pkt.get());
}

base::Result<base::Bytes> write_dns_query(std::string_view name, std::uint16_t type,
                                          std::uint16_t id,
                                          std::optional<std::uint16_t> edns_udp_size) {
  DnsMessageWriter query;
  if (auto asked = query.set_question(name, type); !asked) {
    return std::move(asked.error());
  }
  query.set_id(id);
  query.set_recursion_desired(true);
  if (edns_udp_size) {
    query.set_edns(*edns_udp_size);
  }
  return query.bytes();
}

std::optional<DnsReadMessage> read_dns_message(base::ByteView message) {
  ldns_pkt* read = nullptr;
  if (ldns_wire2pkt(&read, message.data(), message.size()) != LDNS_STATUS_OK) {
    return std::nullopt;
  }
  PktPtr pkt(read);
  DnsReadMessage out;
  out.id = ldns_pkt_id(pkt.get());
  out.opcode = static_cast<std::uint8_t>(ldns_pkt_get_opcode(pkt.get()));
  out.response = ldns_pkt_qr(pkt.get());
  out.truncated = ldns_pkt_tc(pkt.get());
  out.recursion_desired = ldns_pkt_rd(pkt.get());
  out.rcode = static_cast<std::uint8_t>(ldns_pkt_get_rcode(pkt.get()));
  const ldns_rr_list* questions = ldns_pkt_question(pkt.get());
  for (std::size_t i = 0; i < ldns_rr_list_rr_count(questions); ++i) {
    const ldns_rr* question = ldns_rr_list_rr(questions, i);
    out.questions.push_back({name_text(ldns_rr_owner(question)),
                             static_cast<std::uint16_t>(ldns_rr_get_type(question)),
                             static_cast<std::uint16_t>(ldns_rr_get_class(question))});
  }
  const ldns_rr_list* answers = ldns_pkt_answer(pkt.get());
  for (std::size_t i = 0; i < ldns_rr_list_rr_count(answers); ++i) {
    out.answers.push_back(read_record(ldns_rr_list_rr(answers, i)));
  }
  return out;
}

bool same_dns_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return fold_case(static_cast<std::uint8_t>(x)) == fold_case(static_cast<std::uint8_t>(y));
  });
}

std::optional<std::size_t> skip_dns_name(base::ByteView message, std::size_t at) {
  for (;;) {
    if (at >= message.size()) {
      return std::nullopt;
    }
    const std::uint8_t length = message[at];
    if (length == 0) {
      return at + 1;
    }
    if (length >= 192) {
      return at + 2 <= message.size() ? std::optional(at + 2) : std::nullopt;
    }
    if (length >= 64) {
      return std::nullopt;
    }
    at += 1 + length;
  }
}

bool answer_echoes_question(base::ByteView query, std::size_t question_end, base::ByteView answer) {
  if (question_end < DNS_HEADER_LEN || answer.size() < question_end ||
      query.size() < question_end) {
    return false;
  }
  if (answer[0] != query[0] || answer[1] != query[1] || (answer[2] & QR_BIT) == 0 ||
      base::read_u16(answer, 4) != 1) {
    return false;
  }
  return std::equal(query.begin() + DNS_HEADER_LEN,
                    query.begin() + static_cast<std::ptrdiff_t>(question_end),
                    answer.begin() + DNS_HEADER_LEN,
                    [](std::uint8_t a, std::uint8_t b) { return fold_case(a) == fold_case(b); });
}

std::vector<base::IpAddress> read_answer_addresses(base::ByteView answer) {
  std::vector<base::IpAddress> found;
  if (answer.size() < DNS_HEADER_LEN) {
    return found;
  }
  std::optional<std::size_t> at = skip_dns_name(answer, DNS_HEADER_LEN);
  if (!at || *at + 4 > answer.size()) {
    return found;
  }
  std::size_t offset = *at + 4;
  const std::uint16_t count = base::read_u16(answer, 6);
  for (std::uint16_t record = 0; record < count; ++record) {
    at = skip_dns_name(answer, offset);
    if (!at || *at + 10 > answer.size()) {
      break;
    }
    const std::uint16_t type = base::read_u16(answer, *at);
    const std::uint16_t length = base::read_u16(answer, *at + 8);
    const std::size_t data = *at + 10;
    if (data + length > answer.size()) {
      break;
    }
    if (type == DNS_RR_A && length == IPV4_LEN) {
      base::Ipv4Address v4;
      std::copy_n(answer.begin() + static_cast<std::ptrdiff_t>(data), IPV4_LEN, v4.octets.begin());
      found.emplace_back(v4);
    } else if (type == DNS_RR_AAAA && length == IPV6_LEN) {
      base::Ipv6Address v6;
      std::copy_n(answer.begin() + static_cast<std::ptrdiff_t>(data), IPV6_LEN, v6.octets.begin());
      found.emplace_back(v6);
    }
    offset = data + length;
  }
  return found;
}

} // namespace quorvel::sys
