/*
 * Serves the local pipe on which programs put questions to the network service.
 * accept_pipe_callers judges each caller by account, takes a place for it and hands the socket to
 * PipeLoops, which spreads connections over its threads. There a conversation alternates between
 * read_question and write_answer, raced against a deadline for the caller's next question. For
 * shutdown, close_connections has each loop shut its sockets down and then waits until the count
 * of open connections is zero.
 */
#include "quorvel/network/pipe_server/pipe_server.h"

#include "quorvel/network/questions/questions.h"
#include "quorvel/network/service/private_network.h"

#include "quorvel/ip/pipes/local_frame.h"
#include "quorvel/ip/pipes/network_pipe_messages.h"
#include "quorvel/ip/program/refusal_log.h"

#include "quorvel/sys/thread_name.h"

#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/system_error.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace quorvel::network {
namespace {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// The end of a connection that is no failure of the caller's: it hung up or stayed silent.
struct QuietEnd {};

using Question = std::variant<ip::NetworkPipeRequest, QuietEnd>;
using QuestionReader = ip::LocalFrameReader<ip::NetworkPipeRequest, sys::LocalStream>;

constexpr std::string_view PIPE_THREAD = "pipe";

// When the caller's question is due: QUESTION_LIMIT after the connection's start or the last
// answer; none while a question is answered. Touched only on the connection's strand.
struct QuestionDeadline {
  std::optional<base::Clock::time_point> due;
};

// Ends once a question is overdue. One wait per limit rather than one per question: a wait that
// finds the deadline moved on waits for the new one.
asio::awaitable<void> until_overdue(const QuestionDeadline& deadline, base::Clock& clock) {
  for (;;) {
    // While a question is being answered there is no due time, so the wait is simply one more
    // limit long and the check below lets it pass.
    const base::Clock::time_point due = deadline.due.value_or(clock.now() + QUESTION_LIMIT);
    if (auto waited = co_await clock.wait_until(due); !waited) {
      co_return;
    }
    // The deadline may have moved during the wait. With a limit L, a first question answered at
    // 0.4 L moves it to 1.4 L; the wait that ends at L finds this and sleeps on until 1.4 L.
    if (deadline.due && clock.now() >= *deadline.due) {
      co_return;
    }
  }
}

asio::awaitable<base::Result<Question>> read_question(QuestionReader& reader) {
  base::Result<ip::LocalItem<ip::NetworkPipeRequest>> frame = co_await reader.next();
  if (!frame) {
    // The caller hanging up is how a conversation normally ends, so it becomes a QuietEnd and is
    // not logged as a failure.
    if (frame.error().kind() == base::ErrorKind::UnexpectedEof) {
      co_return Question{QuietEnd{}};
    }
    co_return std::move(frame.error());
  }
  if (std::holds_alternative<ip::Packet>(*frame)) {
    co_return base::Error(std::string(PACKET_INSTEAD_OF_QUESTION), base::ErrorKind::InvalidData);
  }
  co_return Question{std::get<ip::NetworkPipeRequest>(std::move(*frame))};
}

// Written at once when the socket takes it, which it mostly does: the caller waits for it.
asio::awaitable<base::Result<void>> write_answer(sys::LocalStream& stream,
                                                 ip::NetworkPipeReply reply) {
  // The error text is fitted before framing, since the frame is built from the whole reply.
  if (auto* error = std::get_if<ip::NetworkPipeReply::Error>(&reply.value)) {
    error->text = ip::fit_reply_text(std::move(error->text));
  }
  base::Bytes frame;
  if (auto framed = ip::write_local_frame<ip::NetworkPipeReply>(
          frame, ip::LocalItem<ip::NetworkPipeReply>(std::move(reply)));
      !framed) {
    co_return framed;
  }
  boost::system::error_code failed;
  const std::size_t taken = stream.write_some(asio::buffer(frame), failed);
  // would_block only means that the socket has no room now; taken is then 0 and the whole frame
  // goes to the asynchronous write.
  if (failed && failed != asio::error::would_block) {
    co_return base::error_from_code(failed);
  }
  if (taken == frame.size()) {
    co_return base::Result<void>();
  }
  // Sends just the rest: if 60 of 100 bytes were taken, this writes the last 40. The frame is a
  // local of this coroutine, so it lives until the write is done.
  auto [unwritten, written] =
      co_await asio::async_write(stream, asio::buffer(frame.data() + taken, frame.size() - taken),
                                 asio::as_tuple(asio::use_awaitable));
  if (unwritten) {
    co_return base::error_from_code(unwritten);
  }
  co_return base::Result<void>();
}

asio::awaitable<base::Result<void>> answer_questions(sys::LocalStream& stream,
                                                     std::shared_ptr<SharedService> service,
                                                     QuestionDeadline& deadline) {
  base::Clock& clock = *service->state.runtime.clock;
  QuestionReader reader(stream);
  for (;;) {
    base::Result<Question> question = co_await read_question(reader);
    if (!question) {
      co_return std::move(question.error());
    }
    auto* request = std::get_if<ip::NetworkPipeRequest>(&*question);
    if (request == nullptr) {
      co_return base::Result<void>();
    }
    // Cleared so that a slow answer is not held against the caller; until_overdue does not end
    // while it is empty.
    deadline.due.reset();
    base::Result<ip::NetworkPipeReply> reply =
        co_await answer_question(*service, std::move(*request));
    if (!reply) {
      co_return std::move(reply.error());
    }
    if (auto written = co_await write_answer(stream, std::move(*reply)); !written) {
      co_return written;
    }
    deadline.due = clock.now() + QUESTION_LIMIT;
  }
}

asio::awaitable<base::Result<void>> serve_questions(sys::LocalStream& stream,
                                                    std::shared_ptr<SharedService> service) {
  // Taken before the service pointer is moved into answer_questions below.
  base::Clock& clock = *service->state.runtime.clock;
  // Answers are written at once where the socket takes them; the reads stay asynchronous.
  boost::system::error_code failed;
  // write_answer depends on this: on a blocking socket its write_some could hold up the loop's
  // thread, and with it the other connections served there.
  stream.non_blocking(true, failed);
  if (failed) {
    co_return base::error_from_code(failed);
  }
  QuestionDeadline deadline{clock.now() + QUESTION_LIMIT};
  // Whichever side ends first cancels the other, so an overdue deadline also ends the pending
  // read. Both share the deadline, which lives in this coroutine until they are done.
  auto served = co_await (answer_questions(stream, std::move(service), deadline) ||
                          until_overdue(deadline, clock));
  if (served.index() == 1) {
    co_return base::Result<void>(); // silent for too long
  }
  co_return std::move(std::get<0>(served));
}

asio::awaitable<base::Result<void>> serve_stream(sys::LocalStream& stream,
                                                 std::shared_ptr<SharedService> service) {
  base::Result<void> served = co_await serve_questions(stream, std::move(service));
  if (!served) {
    service_log().info(PROGRAM_ASKED, served.error().chain_text());
  }
  co_return served;
}

// The thread of a pipe loop, by a name the process's thread list shows.
void name_pipe_thread() {
  sys::name_current_thread(PIPE_THREAD);
}

// Tells the caller why it is closed, when its socket takes the answer at once.
void refuse(sys::LocalStream& stream, std::string_view text) {
  base::Bytes frame;
  if (!ip::write_local_frame<ip::NetworkPipeReply>(
          frame, ip::LocalItem<ip::NetworkPipeReply>(
                     ip::NetworkPipeReply{ip::NetworkPipeReply::Error{std::string(text)}}))) {
    return;
  }
  boost::system::error_code ignored;
  stream.non_blocking(true, ignored);
  (void)stream.write_some(asio::buffer(frame), ignored);
}

} // namespace

base::Result<ServiceListener> create_pipe_listener(asio::any_io_executor executor,
                                                   const std::filesystem::path& path,
                                                   const std::vector<std::string>& allow) {
  std::vector<ip::AccountId> allowed;
  // One entry that is not an account fails the whole call, before anything is bound.
  for (const std::string& entry : allow) {
    std::optional<ip::AccountId> id = ip::parse_account_id(entry);
    if (!id) {
      return base::Error(fmt::format(NOT_AN_ACCOUNT, entry), base::ErrorKind::InvalidInput);
    }
    allowed.push_back(*id);
  }
  // Every account may connect to the pipe itself; who is served is decided for each caller by
  // may_use_service.
  auto listener = sys::PipeListener::bind(std::move(executor), path, sys::PipeAccess::Everyone);
  if (!listener) {
    return std::move(listener.error());
  }
  return ServiceListener{std::move(*listener), std::move(allowed)};
}

asio::awaitable<ServiceListener> open_pipe_listener(const std::filesystem::path& path,
                                                    const std::vector<std::string>& allow,
                                                    base::Clock& clock) {
  auto executor = co_await asio::this_coro::executor;
  bool warned = false;
  for (;;) {
    base::Result<ServiceListener> listener = create_pipe_listener(executor, path, allow);
    if (listener) {
      co_return std::move(*listener);
    }
    // The warning is given for the first failure only, while the attempts go on until one
    // succeeds.
    if (!warned) {
      service_log().warn(WAITING_FOR_PIPE, path.string(), listener.error().chain_text());
      warned = true;
    }
    (void)co_await clock.wait_for(LISTENER_RETRY);
  }
}

bool may_use_service(ip::AccountId caller, const std::vector<ip::AccountId>& allowed) {
  // Account 0 is root and needs no entry. With {1000} allowed, 0 and 1000 pass and 1001 does not;
  // an empty list leaves root alone.
  return caller == 0 || std::find(allowed.begin(), allowed.end(), caller) != allowed.end();
}

asio::awaitable<base::Result<void>> serve_pipe_connection(sys::LocalStream stream,
                                                          std::shared_ptr<SharedService> service) {
  co_return co_await serve_stream(stream, std::move(service));
}

PipeLoops::Loop::Loop() : thread(name_pipe_thread) {}

PipeLoops::PipeLoops(std::size_t threads) {
  // At least one loop is made even for 0 threads, because serve indexes loops_ and takes a
  // remainder by its size.
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    loops_.push_back(std::make_unique<Loop>());
  }
}

PipeLoops::~PipeLoops() {
  // All threads are stopped before any Loop is freed, as the connections running on them refer to
  // their Loop and to this object.
  for (const std::unique_ptr<Loop>& loop : loops_) {
    loop->thread.stop();
  }
}

void PipeLoops::serve(sys::LocalStream stream, std::shared_ptr<SharedService> service,
                      ip::AccountPlace place) {
  // Loops are taken in turn: with three of them, 0, 1, 2 and then 0 again. next_ has no lock, so
  // calls to serve must not overlap.
  Loop& loop = *loops_[next_];
  next_ = (next_ + 1) % loops_.size();
  // The socket moves to the loop's reactor, where its whole conversation runs.
  boost::system::error_code failed;
  sys::LocalStream moved(loop.thread.executor());
  // A socket stays tied to the executor it was made with, so its handle is released and given to a
  // new socket on the loop's executor.
  const sys::LocalStream::native_handle_type handle = stream.release(failed);
  if (!failed) {
    moved.assign(asio::local::stream_protocol(), handle, failed);
  }
  if (failed) {
    service_log().info(PROGRAM_ASKED, base::error_from_code(failed).chain_text());
    return;
  }
  // Counted before the coroutine is spawned, so close_connections also waits for a connection that
  // has not started yet. The completion handler below takes it off again, whatever the result.
  open_.update([](std::size_t& open) {
    ++open;
    return true;
  });
  base::spawn(loop.thread.executor(), "pipe connection",
              serve_on(loop, std::move(moved), std::move(service), std::move(place)),
              [this](base::Result<void>) {
                open_.update([](std::size_t& open) {
                  --open;
                  return true;
                });
              });
}

// The place is not used in the body, but as a parameter it lives as long as the coroutine, so it
// is held for the whole connection.
asio::awaitable<base::Result<void>> PipeLoops::serve_on(Loop& loop, sys::LocalStream stream,
                                                        std::shared_ptr<SharedService> service,
                                                        [[maybe_unused]] ip::AccountPlace place) {
  // Catches a connection that was handed over before closing began but starts after it;
  // close_connections did not find it in the list. Both the flag and the list are used on the
  // loop's own thread, so they need no lock.
  if (loop.closing) {
    co_return base::Result<void>();
  }
  // Listed while it runs, so that `close_connections` finds its socket.
  struct Listed {
    std::list<sys::LocalStream*>& streams;
    std::list<sys::LocalStream*>::iterator entry;
    // Runs however the coroutine ends, an exception included, so the list does not keep a pointer
    // to a socket that is gone.
    ~Listed() { streams.erase(entry); }
  } listed{loop.streams, loop.streams.insert(loop.streams.end(), &stream)};
  (void)co_await serve_stream(stream, std::move(service));
  co_return base::Result<void>();
}

asio::awaitable<void> PipeLoops::close_connections() {
  for (const std::unique_ptr<Loop>& loop : loops_) {
    // Posted because the flag and the list belong to the loop's thread.
    asio::post(loop->thread.executor(), [&loop = *loop] {
      loop.closing = true;
      for (sys::LocalStream* stream : loop.streams) {
        boost::system::error_code ignored;
        // Shut down rather than closed, as the socket still belongs to its coroutine: a pending
        // read ends, and the coroutine then finishes by itself.
        stream->shutdown(asio::socket_base::shutdown_both, ignored);
      }
    });
  }
  base::WatchValue<std::size_t>::Seen seen = open_.current();
  while (seen.value != 0) {
    base::Result<base::WatchValue<std::size_t>::Seen> changed =
        co_await open_.changed_since(seen.version);
    if (!changed) {
      co_return;
    }
    seen = std::move(*changed);
  }
}

asio::awaitable<void> accept_pipe_callers(ServiceListener& listener,
                                          std::shared_ptr<SharedService> service,
                                          PipeLoops& loops) {
  auto executor = co_await asio::this_coro::executor;
  // Root's places are kept out of what the allowed accounts share.
  ip::AccountPlaces places(PIPE_CONNECTIONS - ip::ACCOUNT_CONNECTIONS);
  // An account that calls again and again is written down once a minute.
  ip::RefusalLog refusals(executor, *service->state.runtime.clock, std::string(SERVICE_LOG_TARGET));
  for (;;) {
    base::Result<sys::LocalStream> accepted = co_await listener.listener.accept();
    if (!accepted) {
      // A cancelled accept ends the loop. Any other error is logged and followed by a pause, since
      // one that persists would otherwise make the loop spin.
      if ((co_await asio::this_coro::cancellation_state).cancelled() !=
          asio::cancellation_type::none) {
        co_return;
      }
      service_log().warn(CALLER_DID_NOT_GET_THROUGH, accepted.error().chain_text());
      (void)co_await service->state.runtime.clock->wait_for(ACCEPT_PAUSE);
      continue;
    }
    // Judged before anything is read, so that a caller without the right learns nothing.
    base::Result<sys::PeerCredentials> peer = sys::peer_credentials(*accepted);
    if (!peer) {
      service_log().info(PROGRAM_ASKED, peer.error().chain_text());
      continue;
    }
    if (!may_use_service(peer->uid, listener.allowed)) {
      refusals.note(peer->uid,
                    fmt::format(PROGRAM_ASKED, fmt::format(ACCOUNT_MAY_NOT_USE, peer->uid)));
      continue;
    }
    // The place is taken before the connection is handed on and then travels with it, so
    // connections in progress count towards the limit.
    std::optional<ip::AccountPlace> place = places.take(peer->uid, peer->uid == 0);
    if (!place) {
      // This caller is allowed to use the service, so it is told the reason; leaving the iteration
      // then closes its socket.
      refuse(*accepted, TOO_MANY_CONNECTIONS);
      refusals.note(peer->uid, fmt::format(PROGRAM_ASKED, TOO_MANY_CONNECTIONS));
      continue;
    }
    // The service pointer is copied rather than moved, as the next caller needs it too.
    loops.serve(std::move(*accepted), service, std::move(*place));
  }
}

} // namespace quorvel::network
