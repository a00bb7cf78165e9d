#pragma once
// Values the store keeps as JSON text: a network's DNS settings (`networks.dns`), and the
// settings "console" and "email" of the whole control plane.
//
// DNS settings are written as their compact form, with its field names in its order; the
// values inside it as follows:
//
//     server          {"plain": {"at": "192.0.2.1:53"}}, {"tls": {"host": h, "at": a}} or
//                     {"https": {"host": h, "path": p, "at": a}}; addresses as "[v6]:port"
//     domain servers  {"domain": d, "servers": [server]}
//     record          {"name": n, "to": target}; target {"address": "192.0.2.7"},
//                     {"machine": m} or {"behind": {"machine": m, "host": h}}
//     old domain      {"label": l, "until_ms": t}
//     behind          [name, machine, host]
//
// Every failure is the JSON library's own message (kind InvalidData), which for text that does
// not parse says where (line and column).

#include "quorvel/control/store/settings.h"

#include "quorvel/proto/dns_settings.h"

#include "quorvel/base/error.h"

#include <string>
#include <string_view>

namespace quorvel::control::detail {

base::Result<std::string> dns_settings_json(const proto::DnsSettings& settings);
base::Result<proto::DnsSettings> dns_settings_of_json(std::string_view text);

base::Result<std::string> website_json(const Website& website);
base::Result<Website> website_of_json(std::string_view text);

// The password as the caller gives it: `set_email_settings` puts the sealed text in its place.
base::Result<std::string> email_config_json(const EmailConfig& config);
// Reads the object form, in which "smtp" may be absent or null, and the list form (the values
// of each record in the order the object form writes them).
base::Result<EmailConfig> email_config_of_json(std::string_view text);

} // namespace quorvel::control::detail
