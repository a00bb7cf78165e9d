#pragma once
// The network's HTTPS authorities in force, and a watch of them for the programs that have
// this computer trust them.
//
// The network's HTTPS domains are its DNS label and its former domain labels, each under the
// private top-level name. An authority is in force while HTTPS is on in the rules, its holder
// is one of the admins' devices of the rules and its certificate passes the authority check
// for those domains.

#include "quorvel/mesh/rules/keeper/rules_keeper.h"
#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/signed_rules.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace quorvel::mesh {

// The network's HTTPS domains: the domain label of the DNS settings, else the DNS label of
// the network's name; then each former domain label in order; each followed by "." and the
// private top-level name, repeats dropped. The first entry is always there.
std::vector<std::string> collect_network_https_domains(const Document& document);

// The authorities in force, in the document's order, borrowed from `document`; none while
// HTTPS is off.
std::vector<const proto::Authority*> list_network_https_authorities(const Document& document);

// DER certificates of the authorities in force, in the rules' order.
using AuthoritiesWatch = base::WatchValue<std::vector<base::Bytes>>;

// What `watch_network_https_authorities` publishes for `known`: the certificates of the
// authorities in force; none without rules or while `trusted` is given and false.
std::vector<base::Bytes> https_authorities_in_force(const Known* known,
                                                    const base::WatchValue<bool>* trusted);

// The watch and the task that keeps it; the caller spawns the task and keeps the watch.
struct AuthoritiesWatching {
  std::shared_ptr<AuthoritiesWatch> watch;
  boost::asio::awaitable<base::Result<void>> task;
};

// The authorities in force of the keeper's rules, gated by `trusted` when it is given, and a
// task that computes them again whenever the rules or `trusted` change and stores them only
// when they differ, so that readers wake only for a new list. The task ends when the keeper's
// change signal or `trusted` closes, and runs until cancelled otherwise.
AuthoritiesWatching
watch_network_https_authorities(std::shared_ptr<const RulesKeeper> keeper,
                                std::shared_ptr<const base::WatchValue<bool>> trusted);

} // namespace quorvel::mesh
