#pragma once
// One change of a network's DNS settings, as the Names page and the website's wishes make it
// and as it is applied to a copy of the settings. Texts are kept as typed; applying a change
// brings them into normal form.

#include "quorvel/proto/dns_settings.h"
#include "quorvel/proto/dns_settings_form.h"

#include "quorvel/base/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::mesh {

struct DnsChange {
  // An upstream server, or one for the names in `domain` only.
  struct AddServer {
    proto::DnsServer server;
    std::optional<std::string> domain;
    friend bool operator==(const AddServer&, const AddServer&) = default;
  };
  struct RemoveServer {
    proto::DnsServer server;
    std::optional<std::string> domain;
    friend bool operator==(const RemoveServer&, const RemoveServer&) = default;
  };
  struct AddSearch {
    std::string domain;
    friend bool operator==(const AddSearch&, const AddSearch&) = default;
  };
  struct RemoveSearch {
    std::string domain;
    friend bool operator==(const RemoveSearch&, const RemoveSearch&) = default;
  };
  struct AddRecord {
    proto::DnsRecord record;
    friend bool operator==(const AddRecord&, const AddRecord&) = default;
  };
  // Every record of `name`, or only the one that leads to `target`.
  struct RemoveRecord {
    std::string name;
    std::optional<proto::DnsTarget> target;
    friend bool operator==(const RemoveRecord&, const RemoveRecord&) = default;
  };
  struct Encrypt {
    bool on = false;
    friend bool operator==(const Encrypt&, const Encrypt&) = default;
  };
  // A block list, by its web address.
  struct AddList {
    std::string list;
    friend bool operator==(const AddList&, const AddList&) = default;
  };
  struct RemoveList {
    std::string list;
    friend bool operator==(const RemoveList&, const RemoveList&) = default;
  };
  // A name that is never blocked.
  struct Allow {
    std::string name;
    friend bool operator==(const Allow&, const Allow&) = default;
  };
  // A name that may be blocked again.
  struct Disallow {
    std::string name;
    friend bool operator==(const Disallow&, const Disallow&) = default;
  };
  // The network's domain label becomes `to`; `network` is the network's name, whose label is
  // the current one while the settings name none.
  struct Rename {
    std::string to;
    std::string network;
    friend bool operator==(const Rename&, const Rename&) = default;
  };
  // An earlier domain label stops working now.
  struct ForgetOld {
    std::string label;
    friend bool operator==(const ForgetOld&, const ForgetOld&) = default;
  };
  struct OnlyListed {
    bool on = false;
    friend bool operator==(const OnlyListed&, const OnlyListed&) = default;
  };

  std::variant<AddServer, RemoveServer, AddSearch, RemoveSearch, AddRecord, RemoveRecord, Encrypt,
               AddList, RemoveList, Allow, Disallow, Rename, ForgetOld, OnlyListed>
      value;

  friend bool operator==(const DnsChange&, const DnsChange&) = default;
};

// With a server's text form, a name, a block list's address or a record ("name -> target").
inline constexpr std::string_view DNS_ENTRY_ALREADY_THERE = "{} is already there";
inline constexpr std::string_view NO_SUCH_DNS_ENTRY = "there is no {}";
// With the domain in normal form.
inline constexpr std::string_view DOMAIN_HAS_NO_SERVERS = "{} has no servers of its own";
inline constexpr std::string_view NO_SUCH_RECORD = "there is no such record";
// With the label in normal form and the private top-level label.
inline constexpr std::string_view NOT_AN_EARLIER_DOMAIN =
    "{}.{} is not an earlier domain of the network";

// `settings` with `change` made: typed names, domains and block-list addresses in normal form,
// the whole result through `proto::validate_dns_settings`, so that what the app submits passes
// the control plane's checks. `now_ms` (milliseconds since 1970) dates the earlier domain that a
// rename keeps working. Servers and names are equal when all their fields or bytes are; lists
// keep their order, an entry is added at the end, and removing the last server of a domain
// removes the domain's entry. Refusals (kind InvalidInput): the texts above, those of the name,
// address and label readers, of `proto::rename_dns_domain` and of the validation.
base::Result<proto::DnsSettings> apply_dns_change(proto::DnsSettings settings,
                                                  const DnsChange& change, std::uint64_t now_ms);

} // namespace quorvel::mesh
