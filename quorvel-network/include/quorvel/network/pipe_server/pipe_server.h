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
//
// The connections are answered on PIPE_THREADS threads of their own (`PipeLoops`), each
// connection on one of them from its first read to its end: a question and its answer cost
// the kernel's work on both sockets, which on the service's one loop set how many answers a
// second all its callers together got. A question that only asks is answered on its
// connection's thread; one that changes the state runs on the service's loop (questions.h).

#include "quorvel/network/service/service_state.h"

#include "quorvel/ip/program/account_ids.h"
#include "quorvel/ip/program/account_places.h"

#include "quorvel/sys/local_pipe.h"

#include "quorvel/base/error.h"
#include "quorvel/base/loop_thread.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <list>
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
// The threads that answer them: a program or two keep a few connections each, and a busy one
// asks on several at once.
inline constexpr std::size_t PIPE_THREADS = 4;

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

// Serves one connection until it ends, on the executor it runs on. Fails with the error that
// ended it (already logged).
boost::asio::awaitable<base::Result<void>>
serve_pipe_connection(sys::LocalStream stream, std::shared_ptr<SharedService> service);

// The threads of the pipe's connections, each a loop of its own that answers the connections
// given to it, in turn, for their whole life.
//
// Its owner ends the connections with `close_connections` before it goes: a connection may be
// waiting for an answer from the service's loop, which would come back to a loop that is gone.
class PipeLoops {
public:
  explicit PipeLoops(std::size_t threads = PIPE_THREADS);
  PipeLoops(const PipeLoops&) = delete;
  PipeLoops& operator=(const PipeLoops&) = delete;
  // Stops the threads; what they still hold goes with them.
  ~PipeLoops();

  // Serves `stream`, accepted on any executor, as `serve_pipe_connection` does, on the next
  // loop in turn; `place` is the account's until the connection ends.
  void serve(sys::LocalStream stream, std::shared_ptr<SharedService> service,
             ip::AccountPlace place);

  // Shuts every connection's socket both ways and waits until all have ended: one waiting for
  // its caller ends at once, one being answered once its answer has failed to go out. A
  // connection given afterwards is closed at once.
  boost::asio::awaitable<void> close_connections();

  // The connections given and not yet ended.
  std::size_t open_connections() const { return open_.current().value; }

private:
  struct Loop {
    Loop();
    // Touched only on the loop's thread: the sockets of its connections, and whether
    // `close_connections` has shut them. Before the thread, whose leftover tasks leave the
    // list as they go.
    std::list<sys::LocalStream*> streams;
    bool closing = false;
    base::LoopThread thread;
  };

  boost::asio::awaitable<base::Result<void>> serve_on(Loop& loop, sys::LocalStream stream,
                                                      std::shared_ptr<SharedService> service,
                                                      ip::AccountPlace place);

  // Counted up as a connection is given and down on its loop as it ends.
  base::WatchValue<std::size_t> open_{0};
  std::vector<std::unique_ptr<Loop>> loops_;
  // Touched only on the thread that gives connections: the loop that takes the next one.
  std::size_t next_ = 0;
};

// Accepts callers for ever, each served on `loops` by a task of its own that nobody waits for.
boost::asio::awaitable<void> accept_pipe_callers(ServiceListener& listener,
                                                 std::shared_ptr<SharedService> service,
                                                 PipeLoops& loops);

} // namespace quorvel::network
