#pragma once
// DNS messages (RFC 1035, EDNS(0) of RFC 6891): the one place that writes and reads them, for
// the private names' answers, the resolver's own questions, the transport's lookups and the
// tests' name servers. Messages are written with ldns, which points later names at earlier
// ones; full messages are read with it too. The last three readers below work on the bytes
// themselves, because they must make do with messages that ldns refuses: cut short, or with
// names that point nowhere.
//
//   header    id u16, flags u16, counts of questions, answers, authority, additional (u16 each)
//   question  name, type u16, class u16
//   record    owner name, type u16, class u16, TTL u32, data length u16, data
//   OPT       root name, type 41, class = the UDP payload size accepted, TTL = extended code,
//             version and flags, options as data
//
// Names are texts: labels joined by ".", no final dot, the root the empty text; a "." or "\"
// inside a label is written after a "\".

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sys {

inline constexpr std::uint16_t DNS_PORT = 53;
inline constexpr std::size_t DNS_HEADER_LEN = 12;
inline constexpr std::size_t DNS_MAX_LABEL_LEN = 63;

inline constexpr std::uint16_t DNS_CLASS_IN = 1;

inline constexpr std::uint16_t DNS_RR_A = 1;
inline constexpr std::uint16_t DNS_RR_NS = 2;
inline constexpr std::uint16_t DNS_RR_CNAME = 5;
inline constexpr std::uint16_t DNS_RR_SOA = 6;
inline constexpr std::uint16_t DNS_RR_TXT = 16;
inline constexpr std::uint16_t DNS_RR_AAAA = 28;
inline constexpr std::uint16_t DNS_RR_OPT = 41;

enum class DnsSection { Answer, Authority, Additional };

// The fields of an SOA record after its two names.
struct DnsSoaTimes {
  std::uint32_t serial = 0;
  std::uint32_t refresh = 0;
  std::uint32_t retry = 0;
  std::uint32_t expire = 0;
  std::uint32_t minimum = 0;
};

// One message being written. Records with no owner given are owned by the question's name.
class DnsMessageWriter {
public:
  DnsMessageWriter();
  ~DnsMessageWriter();
  DnsMessageWriter(DnsMessageWriter&&) noexcept;
  DnsMessageWriter& operator=(DnsMessageWriter&&) noexcept;

  void set_id(std::uint16_t id);
  void set_opcode(std::uint8_t opcode);
  void set_response(bool on);
  void set_authoritative(bool on);
  void set_truncated(bool on);
  void set_recursion_desired(bool on);
  void set_recursion_available(bool on);
  // The header's 4 bits of the response code.
  void set_rcode(std::uint8_t rcode);

  // The question, its name as `name` spells it. Fails with kind InvalidInput for a text that
  // is no domain name (an empty label inside, a label over 63 bytes, more than 255 bytes).
  base::Result<void> set_question(std::string_view name, std::uint16_t type,
                                  std::uint16_t question_class = DNS_CLASS_IN);
  // The question as a message carried it, its name's spelling kept; false when the bytes do not
  // read as a question.
  bool set_question_bytes(base::ByteView question);

  // Records of class IN. `owner`: none for the question's name (the question must be set).
  void add_address(DnsSection section, const base::IpAddress& address, std::uint32_t ttl,
                   std::optional<std::string_view> owner = std::nullopt);
  void add_alias(DnsSection section, std::string_view target, std::uint32_t ttl,
                 std::optional<std::string_view> owner = std::nullopt);
  // One TXT record of `strings`, each at most 255 bytes.
  void add_texts(DnsSection section, const std::vector<std::string>& strings, std::uint32_t ttl,
                 std::optional<std::string_view> owner = std::nullopt);
  void add_soa(DnsSection section, std::string_view zone, std::string_view mailbox,
               const DnsSoaTimes& times, std::uint32_t ttl);

  // An OPT record offering `udp_size`, with the upper 8 bits of a 12-bit response code.
  void set_edns(std::uint16_t udp_size, std::uint8_t extended_rcode = 0);

  base::Bytes bytes() const;

private:
  struct Message;
  std::unique_ptr<Message> message_;
};

// A plain recursive question: class IN, recursion desired, no EDNS unless `edns_udp_size` is
// set. Fails as `set_question` does.
base::Result<base::Bytes> write_dns_query(std::string_view name, std::uint16_t type,
                                          std::uint16_t id = 0,
                                          std::optional<std::uint16_t> edns_udp_size = {});

struct DnsReadQuestion {
  std::string name; // as the message spells it
  std::uint16_t type = 0;
  std::uint16_t question_class = 0;
};

struct DnsReadRecord {
  std::string owner; // as the message spells it
  std::uint16_t type = 0;
  std::uint16_t record_class = 0;
  std::uint32_t ttl = 0;
  // By type: the address of an A or AAAA record of the right size, the target of a CNAME, the
  // character strings of a TXT record.
  std::optional<base::IpAddress> address;
  std::optional<std::string> target;
  std::vector<std::string> strings;
};

struct DnsReadMessage {
  std::uint16_t id = 0;
  std::uint8_t opcode = 0;
  bool response = false;
  bool truncated = false;
  bool recursion_desired = false;
  std::uint8_t rcode = 0;
  std::vector<DnsReadQuestion> questions;
  std::vector<DnsReadRecord> answers;
};

// The whole message; nothing when any part of it cannot be read.
std::optional<DnsReadMessage> read_dns_message(base::ByteView message);

// Names equal but for the letter case of ASCII letters.
bool same_dns_name(std::string_view a, std::string_view b);

// The offset just past a name that starts at `at`, or nothing when it is malformed (a length of
// 64 to 191) or runs past the end. A compression pointer ends the name and is not followed.
std::optional<std::size_t> skip_dns_name(base::ByteView message, std::size_t at);

// True when `answer` carries the ID of `query` and its question (the bytes from the header up to
// `question_end`, letters compared without regard to case), has the response bit and exactly
// one question. The response code and the truncation bit are not looked at.
bool answer_echoes_question(base::ByteView query, std::size_t question_end, base::ByteView answer);

// The A and AAAA addresses of the answer section, in record order; reading stops at the first
// record that does not lie inside the message, keeping what came before it.
std::vector<base::IpAddress> read_answer_addresses(base::ByteView answer);

} // namespace quorvel::sys
