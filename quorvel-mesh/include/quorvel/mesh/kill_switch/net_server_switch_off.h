#pragma once
// Making sure that the network server holds no exit and no adapter for the network service,
// so that its kill switch is off, over one connection of its own, when the service has no live
// link to the server:
//
//     service                                         network server (root)
//     connect to its pipe (root must serve it)
//     Introduction version 3, role Client    ---->    00 03 01 00 03 01
//     Exit none                              ---->    00 02 01 05 00
//     Adapter none                           ---->    00 02 01 01 00
//                                            <----    Version 3, ExitStatus, ... (any order)
//     done at an ExitStatus with both flags off; the connection closes whatever the outcome
//
// Nothing outlives a call: there is no retry and no reconnection.

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::mesh {

inline constexpr std::string_view NETWORK_SERVICE_NOT_RUNNING =
    "the network service is not installed or does not run";
inline constexpr std::string_view NET_SERVER_HUNG_UP = "quorvel-net hung up";
inline constexpr std::string_view NET_SERVER_OTHER_VERSION =
    "the network service has another version; restart both";
inline constexpr std::string_view NET_SERVER_DOES_NOT_ANSWER = "quorvel-net does not answer";
// "{}" is the failure with its causes.
inline constexpr std::string_view KILL_SWITCH_NOT_OFF_FORMAT =
    "could not turn the kill switch off: {}";
inline constexpr std::string_view KILL_SWITCH_NOT_CONFIRMED =
    "quorvel-net did not say that the kill switch is off";

// How long the service waits for the network server to release the kill switch, on either road.
inline constexpr std::chrono::seconds KILL_SWITCH_OFF_LIMIT{15};

// The network server's pipe: `net_pipe` (the service's `--net-pipe`) when given, else the
// server's own pipe in the standard folders.
std::filesystem::path net_server_pipe(const std::optional<std::string>& net_pipe);

// One attempt, without a time limit of its own. Fails with:
// - NETWORK_SERVICE_NOT_RUNNING around the failure to connect (no server, refused, or a server
//   that is not root);
// - a failure to write a request, unchanged;
// - NET_SERVER_HUNG_UP around the failure to read an answer (the end of the stream, "a message
//   that is too long", "a message of an unknown kind", "a message that is not known");
// - NET_SERVER_OTHER_VERSION when the server speaks a version other than 3;
// - the server's refusal text, or the problem text of a state with a flag on.
// A state with a flag on and no text, and any other answer, are read past.
boost::asio::awaitable<base::Result<void>> switch_off_at_net_server(std::filesystem::path pipe);

// `switch_off_at_net_server` within KILL_SWITCH_OFF_LIMIT on `clock`; when the limit passes
// first the attempt is dropped (its connection closes) and the failure is kind TimedOut
// NET_SERVER_DOES_NOT_ANSWER. The caller logs a failure as KILL_SWITCH_NOT_OFF_FORMAT.
// `clock` must outlive the call.
boost::asio::awaitable<base::Result<void>>
release_kill_switch_at_net_server(base::Clock& clock, std::filesystem::path pipe);

} // namespace quorvel::mesh
