#pragma once
// What the website is shown of an open console's network: always what the admin device that
// opened the console may see, read at the moment of the question.
//
//     Network        the overview: the admin's device view and private-address map, then the
//                    network's tables read in one piece of store work
//     Activity       a page of the admin's network's activity
//     Releases       the newest release of each target that the network's channel offers
//     ConnectionMap  the network's connection map as of now
//     ReportNow      the ends of a connection asked to report their halves now
//
// The session check before each question is the console service's (console_server.h).

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/server/control_server.h"
#include "quorvel/control/updates/release_store.h"

#include "quorvel/mesh/rules/rules_chain.h"

#include "quorvel/proto/console_messages.h"
#include "quorvel/proto/device.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <span>
#include <vector>

namespace quorvel::control {

// The parts of the running control plane that the console's questions use.
struct ConsoleQuestionParts {
  ServedStore store;
  base::Clock& clock;
  std::shared_ptr<StoreJobState> store_jobs;
  std::shared_ptr<LiveNetwork> live;
};

// The overview of `admin`'s network (see above). The views' refusals are passed on; a store
// failure is Internal "control plane storage error".
boost::asio::awaitable<base::Result<proto::Overview>>
build_console_network_state(ConsoleQuestionParts parts, DeviceRow admin);

// What the website shows of `known`: the newest version's number, how many signers it names,
// whether it records a recovery key, and whether it is fragile: without a recovery key, fewer
// than two of its signers are among `devices`.
proto::Signed signed_rules_summary(const mesh::Known& known,
                                   std::span<const proto::Device> devices);

// The newest release of each of `proto::PLATFORM_TARGETS`, in that order, that `channel`
// offers; targets without a complete, signed release are left out.
std::vector<proto::Newest> newest_releases(const ReleaseStore& releases,
                                           proto::UpdateChannel channel);

// The answer to `question` about `admin`'s network: the question's reply, or Refused with the
// failure.
boost::asio::awaitable<proto::ConsoleReply>
answer_console_question(ConsoleQuestionParts parts, const ReleaseStore& releases, DeviceRow admin,
                        proto::ConsoleQuestion question);

} // namespace quorvel::control
