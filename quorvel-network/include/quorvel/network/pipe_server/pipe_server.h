#pragma once
// The service's pipe: a local socket that every account may open (mode 0666), in a folder
// that only the service's account writes. Each connection is judged once by the account the
// kernel names at its other end, before anything is read: root and the accounts of `--allow`
// may ask; any other caller is closed at once and logged.
//
// A connection asks one question at a time, each within QUESTION_LIMIT of the connection's
// start or of the previous answer:
//
//   read one frame -> take the service's lock -> the question's effect -> build the answer
//   -> release the lock -> write the answer
//
// (a join releases the lock while it asks its control plane: questions.h).
//
// A caller that stays silent, or hangs up, is dropped without a log line; one that sends what
// is no question ends with "a program asked: " and the reason at info level.
//
// Each account holds at most ACCOUNT_CONNECTIONS connections at once, and the accounts of
// `--allow` together PIPE_CONNECTIONS less root's; a caller past its account's limit gets the
// answer `Error` TOO_MANY_CONNECTIONS and is closed.

#include "quorvel/network/service/service_state.h"

#include "quorvel/ip/program/account_ids.h"
#include "quorvel/ip/program/account_places.h"

#include "quorvel/sys/local_pipe.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::network {

inline constexpr std::chrono::seconds QUESTION_LIMIT{10};
inline constexpr std::chrono::seconds LISTENER_RETRY{1};
inline constexpr std::chrono::milliseconds ACCEPT_PAUSE{200};
// The connections of all accounts together.
inline constexpr std::size_t PIPE_CONNECTIONS = 256;

// After the entry.
inline constexpr std::string_view NOT_AN_ACCOUNT = "{} is not the ID of an account";
inline constexpr std::string_view WAITING_FOR_PIPE = "waiting for {}: {}";
inline constexpr std::string_view CALLER_DID_NOT_GET_THROUGH = "a caller did not get through: {}";
inline constexpr std::string_view PROGRAM_ASKED = "a program asked: {}";
inline constexpr std::string_view PACKET_INSTEAD_OF_QUESTION = "a packet instead of a question";
inline constexpr std::string_view ACCOUNT_MAY_NOT_USE = "uid {} may not use the network service";
inline constexpr std::string_view TOO_MANY_CONNECTIONS =
    "this account has too many connections to the network service open; close some and ask again";

struct ServiceListener {
  sys::PipeListener listener;
  std::vector<ip::AccountId> allowed;
};

// Fails with kind InvalidInput and NOT_AN_ACCOUNT at the first `allow` entry that is no user
// number, else with the listener's bind failures (PIPE_SERVED_ALREADY while another program
// answers on `path`).
base::Result<ServiceListener> create_pipe_listener(boost::asio::any_io_executor executor,
                                                   const std::filesystem::path& path,
                                                   const std::vector<std::string>& allow);

// `create_pipe_listener` until it succeeds, once every LISTENER_RETRY on `clock`; only the
// first failure is logged, as a warning WAITING_FOR_PIPE.
boost::asio::awaitable<ServiceListener> open_pipe_listener(const std::filesystem::path& path,
                                                           const std::vector<std::string>& allow,
                                                           base::Clock& clock);

// Root, or an account of `allowed`.
bool may_use_service(ip::AccountId caller, const std::vector<ip::AccountId>& allowed);

// Serves one connection until it ends. Fails with the error that ended it (already logged).
boost::asio::awaitable<base::Result<void>>
serve_pipe_connection(sys::LocalStream stream, std::shared_ptr<SharedService> service);

// Accepts callers for ever, each served by a task of its own that nobody waits for.
boost::asio::awaitable<void> accept_pipe_callers(ServiceListener& listener,
                                                 std::shared_ptr<SharedService> service);

} // namespace quorvel::network
