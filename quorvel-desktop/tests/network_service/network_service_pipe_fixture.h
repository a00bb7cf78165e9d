#pragma once
// A network service that the test scripts, on the pipe of a folder of the test's: what each
// answer of the service, or its absence, makes of the app's questions.

#include "quorvel/desktop/network_service/ask_network_service.h"

#include "quorvel/ip/pipes/local_frame.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::service_pipe {

namespace asio = boost::asio;
using Request = ip::NetworkPipeRequest;
using Reply = ip::NetworkPipeReply;

inline const crypto::EndpointId CONTROL = crypto::EndpointId(crypto::EndpointId::Array{7});
inline const crypto::EndpointId OTHER_CONTROL = crypto::EndpointId(crypto::EndpointId::Array{9});

// What the scripted service does with one request: the frame it writes back (none: it
// closes the pipe; a packet: raw bytes in the place of an answer).
using Script = std::function<std::optional<ip::LocalItem<Reply>>(const Request&)>;

inline ip::LocalItem<Reply> status_of(std::optional<crypto::EndpointId> control) {
  ip::ServiceStatus status;
  status.version = "0.5.0-beta (build 314)";
  if (control) {
    status.member = ip::MemberNames{"home", "desk"};
    status.control = control->to_string();
  }
  return Reply{status};
}

class NetworkServicePipeTest : public ::testing::Test {
protected:
  NetworkServicePlace place() {
    NetworkServicePlace place;
    place.folders = sys::PipeFolders{folder_.path() / "user", folder_.path() / "system",
                                     folder_.path() / "protected"};
    return place;
  }

  // Serves the pipe with `script`, every connection one request.
  void serve(Script script) {
    auto listener = sys::PipeListener::bind(
        io_.get_executor(), ip::network_pipe_path(place().folders), sys::PipeAccess::Everyone);
    ASSERT_TRUE(listener) << listener.error().chain_text();
    listener_.emplace(std::move(*listener));
    asio::co_spawn(io_, accept_loop(std::move(script)), asio::detached);
  }

  asio::awaitable<void> accept_loop(Script script) {
    for (;;) {
      base::Result<sys::LocalStream> accepted = co_await listener_->accept();
      if (!accepted) {
        co_return;
      }
      sys::LocalStream stream = std::move(*accepted);
      auto item = co_await ip::read_local_frame<Request>(stream);
      if (!item) {
        continue;
      }
      const Request request = std::get<Request>(*item);
      asked_.push_back(request);
      const std::optional<ip::LocalItem<Reply>> answer = script(request);
      if (!answer) {
        continue; // the stream closes here
      }
      base::Bytes frame;
      EXPECT_TRUE(ip::write_local_frame<Reply>(frame, *answer));
      (void)co_await asio::async_write(stream, asio::buffer(frame),
                                       asio::as_tuple(asio::use_awaitable));
    }
  }

  template <class T> T run(asio::awaitable<T> task) {
    std::optional<T> result;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          result.emplace(co_await std::move(task));
          if (listener_) {
            listener_->close();
          }
        },
        asio::detached);
    io_.run();
    io_.restart();
    return std::move(*result);
  }
  void run(asio::awaitable<void> task) {
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          co_await std::move(task);
          if (listener_) {
            listener_->close();
          }
        },
        asio::detached);
    io_.run();
    io_.restart();
  }

  // Runs `task` while advancing `clock` by `pause` whenever something waits on it; `on_pause`
  // hears the count of pauses so far, and `at_end` runs once the task ended, beside the
  // scripted service's stop.
  template <class T>
  T run_pausing(
      asio::awaitable<T> task, base::ManualClock& clock, base::Clock::duration pause,
      const std::function<void(int)>& on_pause, const std::function<void()>& at_end = [] {}) {
    bool ended = false;
    std::optional<T> result;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          result.emplace(co_await std::move(task));
          ended = true;
          if (listener_) {
            listener_->close();
          }
          at_end();
        },
        asio::detached);
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          int pauses = 0;
          while (!ended) {
            if (clock.pending_waits() > 0) {
              clock.advance(pause);
              on_pause(++pauses);
            }
            co_await asio::post(io_, asio::use_awaitable);
          }
        },
        asio::detached);
    io_.run();
    io_.restart();
    return std::move(*result);
  }

  std::string failure_of(Script script, Request request = Request{Request::Status{}}) {
    serve(std::move(script));
    auto answered = run(ask_network_service(std::move(request), place()));
    return answered ? std::string("no failure") : answered.error().chain_text();
  }

  base::testing::TempFolder folder_;
  asio::io_context io_;
  std::optional<sys::PipeListener> listener_;
  std::vector<Request> asked_;
};

} // namespace quorvel::desktop::service_pipe
