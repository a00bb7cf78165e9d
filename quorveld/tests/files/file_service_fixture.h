#pragma once
// A file service over a temporary home folder, with a blocking pool and a manual clock: the
// fixture of the file requests' tests.

#include "quorvel/agent/files/file_service.h"

#include "../file_text.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::agent::testing {

class FileServiceFixture : public ::testing::Test {
protected:
  const std::filesystem::path& home() const { return temp_.path(); }

  template <class T> std::optional<T> run(boost::asio::awaitable<T> task) {
    return transport::testing::run(io_, std::move(task));
  }
  bool run(boost::asio::awaitable<void> task) {
    return transport::testing::run(io_, std::move(task));
  }

  // A right that holds until `answers_left_` more questions were answered yes (for good while
  // it is negative) or `revoked_` is set; `lost` ends once the clock moved after that (or when
  // its wait is stopped).
  PeerRight right(proto::Permission permission) {
    return PeerRight{peer_, permission, [this] { return holds(); },
                     [this]() -> boost::asio::awaitable<void> {
                       while (!revoked_.load()) {
                         if (!co_await clock_.wait_for(std::chrono::milliseconds(1))) {
                           co_return;
                         }
                       }
                     }};
  }
  bool holds() {
    if (revoked_.load()) {
      return false;
    }
    if (answers_left_.load() < 0) {
      return true;
    }
    if (answers_left_.fetch_sub(1) <= 0) {
      revoked_.store(true);
      return false;
    }
    return true;
  }

  // The peer whose requests the service serves next.
  crypto::EndpointId peer_{crypto::EndpointId::Array{1}};
  base::testing::TempFolder temp_;
  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{2};
  base::ManualClock clock_;
  FileService service_{pool_.get_executor(), clock_, {temp_.path() / "state"}, temp_.path()};
  std::atomic<int> answers_left_{-1};
  std::atomic<bool> revoked_{false};
};

} // namespace quorvel::agent::testing
