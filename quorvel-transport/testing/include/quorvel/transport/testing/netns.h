#pragma once
// Two network namespaces joined by a veth pair, for tests that cross a real network stack.
//
// Needs root and iproute2; `available()` says why not otherwise, for GTEST_SKIP. The
// namespaces get addresses of their own (10.201.x.1 and .2, fd00:201:x::1 and ::2) and no
// route off the machine. Sockets bound through `in_namespace` belong to that namespace for
// their whole life, whichever thread uses them later; `NamespaceThread` keeps an io_context
// in a namespace for work that makes sockets as it goes.

#include "quorvel/transport/testing/run.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

namespace quorvel::transport::testing {

// Moves the calling thread into network namespace `name`; false when it cannot.
bool join_network_namespace(const std::string& name);

class NamespacePair {
public:
  // Creates the pair; `index` separates pairs of concurrent tests (0 to 255).
  explicit NamespacePair(int index = 1);
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;
  ~NamespacePair();

  // Empty when the pair is up, else why it could not be made.
  const std::string& unavailable_reason() const { return unavailable_; }
  bool available() const { return unavailable_.empty(); }

  const std::string& first() const { return first_; }
  const std::string& second() const { return second_; }
  std::string first_v4() const;
  std::string second_v4() const;
  std::string first_v6() const;
  std::string second_v6() const;

  // Runs `work` on a thread that has joined namespace `name`; false when it could not join.
  static bool in_namespace(const std::string& name, const std::function<void()>& work);
  // Runs a shell command inside namespace `name`; true when it exited with 0.
  static bool run_in(const std::string& name, const std::string& command);

private:
  int index_;
  std::string first_;
  std::string second_;
  std::string unavailable_;
};

// A network namespace of its own for the calling thread, with only its loopback interface up:
// the thread moves into it, and with it every socket it makes and every program it starts from
// then on. The destructor moves the thread back and deletes the namespace. For tests whose
// every part, programs included, runs on loopback and which change what loopback lets through
// (`run_in` with nft), without touching the machine's own loopback.
class ThreadNamespace {
public:
  ThreadNamespace();
  ThreadNamespace(const ThreadNamespace&) = delete;
  ThreadNamespace& operator=(const ThreadNamespace&) = delete;
  ~ThreadNamespace();

  // Empty when the thread is in the namespace, else why it could not be made.
  const std::string& unavailable_reason() const { return unavailable_; }
  bool available() const { return unavailable_.empty(); }
  const std::string& name() const { return name_; }

private:
  std::string name_;
  std::string unavailable_;
  // The namespace the thread came from.
  int home_ = -1;
};

// An io_context on a thread that has joined a network namespace: every socket made on it
// (an endpoint's, a relay session's TCP connection, a port mapper's requests) belongs to
// that namespace. It runs until destroyed.
class NamespaceThread {
public:
  explicit NamespaceThread(const std::string& name);
  NamespaceThread(const NamespaceThread&) = delete;
  NamespaceThread& operator=(const NamespaceThread&) = delete;
  ~NamespaceThread();

  // False when the thread could not join the namespace; then nothing runs on it.
  bool joined() const { return joined_; }
  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Calls `work` on the thread and gives its value.
  template <class F> std::invoke_result_t<F> call(F work) {
    std::packaged_task<std::invoke_result_t<F>()> task(std::move(work));
    auto done = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return done.get();
  }

  // Runs `task` on the thread and gives its value; fails the test (and gives nothing) when
  // it has not ended within HUNG_TEST_LIMIT.
  template <class T> std::optional<T> run(boost::asio::awaitable<T> task) {
    init_test_logging();
    auto done =
        boost::asio::co_spawn(io_, detail::optional_of(std::move(task)), boost::asio::use_future);
    if (done.wait_for(HUNG_TEST_LIMIT) != std::future_status::ready) {
      ADD_FAILURE() << "the test hung";
      return std::nullopt;
    }
    return done.get();
  }
  bool run(boost::asio::awaitable<void> task) { return run(ended(std::move(task))).has_value(); }

private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  bool joined_ = false;
  std::thread thread_;
};

} // namespace quorvel::transport::testing
