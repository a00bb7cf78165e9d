#pragma once
// What an admin's app checks of a machine's certificate ask before it signs anything: the
// control plane passes asks on but is not trusted to leave them unchanged.
//
//     signed       by the machine the record is of, over the ask's signing bytes
//     network      the rules' network
//     limits       1 to 16 wants; 1 to 32 names of at most 253 bytes each; keys of 1 to 1024
//                  bytes
//     names        each want holds the machine's own names, or exactly one name behind it
//     taken        names that another machine holds a valid certificate for, from an
//                  authority in force, are dropped; an ask left with no name is refused
//
// Refusals are texts for people (kind PermissionDenied); nothing is changed.

#include "quorvel/mesh/https/https_authority.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/https_messages.h"

#include "quorvel/crypto/certificate.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorvel::mesh {

inline constexpr std::size_t MAX_ASK_WANTS = 16;
inline constexpr std::size_t MAX_WANT_NAMES = 32;
inline constexpr std::size_t MAX_WANT_NAME_BYTES = 253;
inline constexpr std::size_t MAX_WANT_KEY_BYTES = 1024;

inline constexpr std::string_view ASK_NOT_SIGNED_BY_MACHINE =
    "the ask is not signed by the machine; the control plane may have changed it";
inline constexpr std::string_view ASK_FOR_ANOTHER_NETWORK = "the ask is for another network";
inline constexpr std::string_view TOO_MANY_WANTS_FORMAT =
    "a machine asks for between 1 and {} certificates";
inline constexpr std::string_view TOO_MANY_NAMES_FORMAT =
    "a certificate has between 1 and {} names";
inline constexpr std::string_view WANT_KEY_CANNOT_BE_RIGHT = "a key in the ask cannot be right";
inline constexpr std::string_view ONLY_MACHINES_GET_CERTIFICATES =
    "only machines of the network get certificates";
inline constexpr std::string_view NOT_A_NAME_OF_MACHINE_FORMAT = "{} is not a name of this machine";
// "{}" is the names joined by ", ".
inline constexpr std::string_view NAMES_STILL_TAKEN_FORMAT =
    "{} still has a valid certificate on another machine; it ends by itself, or an admin "
    "starts over with `qv https start-over`";

// Asks the control plane's certificate service one question within a limit; a refusal is a
// failure.
using HttpsAsker = std::function<boost::asio::awaitable<base::Result<proto::HttpsReply>>(
    proto::HttpsRequest, base::Clock::duration)>;

// Asks the certificate service of the control plane `control` over a connection of `node`'s
// of its own for each question, closed with 0 "done" (`ask_https_service`).
HttpsAsker https_asker_of(MeshNode node, ControlPlaneAddress control);

// The machines' records (`List`). Fails as the asker does, and with "unexpected answer: ..."
// for an answer of another kind.
boost::asio::awaitable<base::Result<std::vector<proto::Entry>>>
list_https_records(const HttpsAsker& ask, base::Clock::duration limit);

// The certificates of the authorities in force: none while HTTPS is off; else of the admins'
// devices, passing the network's check for every domain the network had, in the rules' order.
std::vector<base::Bytes> rules_authority_certificates(const Document& document);

// The limits above: the first one broken, or none.
std::optional<std::string> check_ask_limits(const proto::Ask& ask);

// Whether `names` may go into one certificate of `machine`.
std::optional<std::string> check_want_names(const Document& document,
                                            const proto::EndpointId& machine,
                                            std::span<const std::string> names,
                                            std::uint64_t now_ms);

// What is known of one certificate of a record, worked out once however often it is met: its
// names and end when it reads, and only when asked whether an authority in force issued it.
struct HeldCertificate {
  std::optional<crypto::Certificate> parsed;
  std::vector<std::string> names;
  std::uint64_t not_after_ms = 0;
  std::optional<bool> by_authority;
};

// Each certificate's facts by its bytes, for the length of one signing pass: the records of
// every machine are met again for every ask.
class CertificateFactsCache {
public:
  // The authorities in force (DER); one that does not read issues nothing.
  explicit CertificateFactsCache(const std::vector<base::Bytes>& authorities);

  HeldCertificate& facts_of(const base::Bytes& cert);
  bool issued_by_authority(HeldCertificate& held) const;

private:
  struct BytesHash {
    std::size_t operator()(const base::Bytes& bytes) const;
  };
  std::vector<crypto::Certificate> authorities_;
  std::unordered_map<base::Bytes, HeldCertificate, BytesHash> facts_;
};

// The names that valid certificates of authorities in force hold at `now_ms`, each with the
// machines that hold it. Only names among `asked` count (null: every name), so that the
// signatures of certificates that hold none of them are never checked.
class TakenNames {
public:
  TakenNames(std::span<const proto::Entry> records, CertificateFactsCache& cache,
             std::uint64_t now_ms, const std::unordered_set<std::string>* asked = nullptr);

  // Whether a machine other than `machine` holds `name`.
  bool taken_from(const proto::EndpointId& machine, const std::string& name) const;

private:
  std::unordered_map<std::string, std::vector<proto::EndpointId>> holders_;
};

// Every name that the asks of `records` ask for.
std::unordered_set<std::string> asked_names(std::span<const proto::Entry> records);

struct AcceptedAsk {
  // Per want, in order: the names to sign (possibly none).
  std::vector<std::vector<std::string>> names;
  // The names left out because another machine holds them, in the order met.
  std::vector<std::string> dropped;

  friend bool operator==(const AcceptedAsk&, const AcceptedAsk&) = default;
};

// The whole check of `record`'s ask (which it must carry) against the rules and the names
// other machines hold.
base::Result<AcceptedAsk> check_https_ask(const Document& document, const TakenNames& taken,
                                          const proto::Entry& record, std::uint64_t now_ms);
// The same, reading the certificates of `records` for this one check.
base::Result<AcceptedAsk> check_https_ask(const Document& document,
                                          std::span<const proto::Entry> records,
                                          const proto::Entry& record, std::uint64_t now_ms);

} // namespace quorvel::mesh
