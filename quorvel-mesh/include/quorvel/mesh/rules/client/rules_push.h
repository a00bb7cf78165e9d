#pragma once
// Handing a version that this admin's device signed to the control plane, on
// `quorvel/trust/1`:
//
//     Give new version            ---->
//                                 <----  Done       the keeper takes the version: Kept
//                                 <----  Behind x   x below the version drafted from: the
//     Give versions after x, new  ---->             control plane lost some; give them along
//                                                   once. Otherwise another admin's version
//                                                   came first: Behind
//
// After `Behind` the caller brings its rules current and drafts again. A version that the
// control plane took stays taken even when the keeper cannot add it; the next sync brings it.

#include "quorvel/mesh/rules/client/rules_control_client.h"
#include "quorvel/mesh/rules/client/rules_sync.h"
#include "quorvel/mesh/rules/rules_chain.h"

#include "quorvel/proto/signed_rules_messages.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

namespace quorvel::mesh {

inline constexpr std::string_view CONTROL_LOST_RULES = "the control plane lost the network's rules";

// Hands `version` (the next version after `from`'s newest, with its document, directory and
// seal) to the control plane, each question bounded by `limit`, and adds it to the keeper when
// the control plane kept it (`Kept`, also when the keeper held it already). `Behind` when the
// control plane holds a version at or above `from`'s newest, or stays behind after the missing
// versions went along. Fails with `ControlRefused` for a refusal, `UNEXPECTED_ANSWER` for any
// answer but `Done` and `Behind`, `CONTROL_LOST_RULES` when the versions the control plane lacks
// cannot be given, the keeper's refusal of the kept version, and the failures of the questions.
boost::asio::awaitable<base::Result<RulesPush>>
push_rules_to_control(RulesAsker asker, std::shared_ptr<const Known> from,
                      proto::RulesVersions version, base::Clock::duration limit);

} // namespace quorvel::mesh
