#pragma once
// What each question of the pipe does and which answer it gets. The effect happens in full
// (files written, values published) before the answer is built, so the answer shows the new
// state; an effect that fails answers `Error` with its chain of causes, whatever the question.
//
//     Status On Off Join Leave      Status
//     Names SetNetworkNames         Names
//     Subnets SetSubnets            Subnets
//     SetStrictSubnets              Subnets
//     Exit SetExit SetLan           Exit
//     Https SetTrustHttps           Https

#include "quorvel/network/service/service_state.h"

#include "quorvel/ip/pipes/network_pipe_messages.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace quorvel::network {

inline constexpr std::string_view NETWORK_IS_OFF_FOR_EXIT =
    "the private network is off; turn it on first";

// Carries out `request` and builds its answer under the service's lock, which it takes and
// gives back; a join gives it back while it asks its control plane (joining.h), and `On`,
// `Off` and `Leave` wait for a join under way to end. Fails only when taking the lock fails.
//
// A question that only asks (Status Names Subnets Exit Https) is answered on the caller's
// executor, whatever thread that is: at once while nobody holds the lock, side by side with
// other such answers (`Permits::read_when_free`), else once it has the lock; either way after
// every change made before and before every change made after. What the answers read beside
// the state's own fields is safe to read from any thread. Any other question runs on the
// service's executor, and the caller resumes on its own.
boost::asio::awaitable<base::Result<ip::NetworkPipeReply>>
answer_question(SharedService& service, ip::NetworkPipeRequest request);

} // namespace quorvel::network
