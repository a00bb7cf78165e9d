#include "dns/dns_message.h"

#include "quorvel/base/escaped_text.h"

#include <ldns/ldns.h>

#include <fmt/format.h>

#include <cstdlib>
#include <memory>

namespace quorvel::transport::detail {

namespace {

struct PktFree {
  void operator()(ldns_pkt* pkt) const { ldns_pkt_free(pkt); }
};
struct RdfFree {
  void operator()(ldns_rdf* rdf) const { ldns_rdf_deep_free(rdf); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;
using RdfPtr = std::unique_ptr<ldns_rdf, RdfFree>;

// A TXT record is character strings of a length byte and that many bytes each.
std::string joined_strings(const ldns_rr* rr) {
  std::string text;
  for (std::size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
    const ldns_rdf* rdf = ldns_rr_rdf(rr, i);
    const std::size_t size = ldns_rdf_size(rdf);
    const std::uint8_t* data = ldns_rdf_data(rdf);
    if (size == 0 || data[0] + std::size_t{1} > size) {
      continue;
    }
    text.append(reinterpret_cast<const char*>(data) + 1, data[0]);
  }
  return text;
}

std::optional<base::IpAddress> address_of(const ldns_rr* rr) {
  if (ldns_rr_rd_count(rr) != 1) {
    return std::nullopt;
  }
  const ldns_rdf* rdf = ldns_rr_rdf(rr, 0);
  if (ldns_rdf_get_type(rdf) == LDNS_RDF_TYPE_A && ldns_rdf_size(rdf) == 4) {
    base::Ipv4Address v4;
    std::memcpy(v4.octets.data(), ldns_rdf_data(rdf), 4);
    return base::IpAddress(v4);
  }
  if (ldns_rdf_get_type(rdf) == LDNS_RDF_TYPE_AAAA && ldns_rdf_size(rdf) == 16) {
    base::Ipv6Address v6;
    std::memcpy(v6.octets.data(), ldns_rdf_data(rdf), 16);
    return base::IpAddress(v6);
  }
  return std::nullopt;
}

base::Error bad_answer(std::string_view why) {
  return base::Error::of_kind(base::ErrorKind::InvalidData, "unusable DNS answer: {}", why);
}

} // namespace

base::Result<base::Bytes> encode_dns_query(const DnsQuestion& question) {
  ldns_pkt* made = nullptr;
  const std::string name(question.name);
  if (name.empty() ||
      ldns_pkt_query_new_frm_str(&made, name.c_str(), static_cast<ldns_rr_type>(question.type),
                                 LDNS_RR_CLASS_IN, LDNS_RD) != LDNS_STATUS_OK) {
    return base::Error::of_kind(base::ErrorKind::InvalidInput, "not a domain name: {}",
                                base::quoted_text(question.name));
  }
  PktPtr pkt(made);
  ldns_pkt_set_id(pkt.get(), question.id);
  ldns_pkt_set_edns_udp_size(pkt.get(), DNS_UDP_PAYLOAD);
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  if (ldns_pkt2wire(&wire, pkt.get(), &size) != LDNS_STATUS_OK) {
    return base::Error::of_kind(base::ErrorKind::InvalidInput, "not a domain name: {}",
                                base::quoted_text(question.name));
  }
  base::Bytes bytes(wire, wire + size);
  std::free(wire);
  return bytes;
}

base::Result<DnsAnswer> decode_dns_answer(base::ByteView message, const DnsQuestion& question) {
  ldns_pkt* read = nullptr;
  if (ldns_wire2pkt(&read, message.data(), message.size()) != LDNS_STATUS_OK) {
    return bad_answer("not a DNS message");
  }
  PktPtr pkt(read);
  if (!ldns_pkt_qr(pkt.get()) || ldns_pkt_id(pkt.get()) != question.id) {
    return bad_answer("not the response to our query");
  }
  RdfPtr name(ldns_dname_new_frm_str(question.name.c_str()));
  if (!name) {
    return bad_answer("not the response to our query");
  }
  const ldns_rr_list* asked = ldns_pkt_question(pkt.get());
  if (ldns_rr_list_rr_count(asked) != 1) {
    return bad_answer("not the response to our query");
  }
  const ldns_rr* echo = ldns_rr_list_rr(asked, 0);
  if (ldns_dname_compare(ldns_rr_owner(echo), name.get()) != 0 ||
      ldns_rr_get_type(echo) != static_cast<ldns_rr_type>(question.type)) {
    return bad_answer("not the response to our query");
  }

  DnsAnswer answer;
  answer.rcode = static_cast<std::uint8_t>(ldns_pkt_get_rcode(pkt.get()));
  answer.truncated = ldns_pkt_tc(pkt.get());
  // Follow aliases within the answer, so that a record of a name the asked one points to
  // counts and a record of any other name does not. Each alias step needs a record of its
  // own, so the answer's size bounds the walk.
  const ldns_rr_list* records = ldns_pkt_answer(pkt.get());
  const std::size_t count = ldns_rr_list_rr_count(records);
  std::vector<const ldns_rdf*> names = {name.get()};
  auto is_ours = [&](const ldns_rdf* owner) {
    for (const ldns_rdf* known : names) {
      if (ldns_dname_compare(owner, known) == 0) {
        return true;
      }
    }
    return false;
  };
  for (bool grew = true; grew && names.size() <= count;) {
    grew = false;
    for (std::size_t i = 0; i < count; ++i) {
      const ldns_rr* rr = ldns_rr_list_rr(records, i);
      if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_CNAME || ldns_rr_rd_count(rr) != 1 ||
          !is_ours(ldns_rr_owner(rr)) || is_ours(ldns_rr_rdf(rr, 0))) {
        continue;
      }
      names.push_back(ldns_rr_rdf(rr, 0));
      grew = true;
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(records, i);
    if (ldns_rr_get_type(rr) != static_cast<ldns_rr_type>(question.type) ||
        ldns_rr_get_class(rr) != LDNS_RR_CLASS_IN || !is_ours(ldns_rr_owner(rr))) {
      continue;
    }
    if (question.type == DnsType::Txt) {
      answer.texts.push_back(joined_strings(rr));
    } else if (std::optional<base::IpAddress> address = address_of(rr)) {
      answer.addresses.push_back(*address);
    }
  }
  return answer;
}

std::string dns_rcode_text(std::uint8_t rcode) {
  switch (rcode) {
  case DNS_NOERROR:
    return "NOERROR";
  case DNS_SERVFAIL:
    return "SERVFAIL";
  case DNS_NXDOMAIN:
    return "NXDOMAIN";
  case DNS_REFUSED:
    return "REFUSED";
  default:
    return fmt::format("code {}", rcode);
  }
}

} // namespace quorvel::transport::detail
