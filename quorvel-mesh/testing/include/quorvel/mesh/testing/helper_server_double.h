#pragma once
// A stand-in for the update helper on a pipe in a test's folder: it reads the one request of
// each connection, records it, and answers as the test's script says for that connection (the
// last step repeats): takes the installer and reports it started, refuses with a text, sends
// an answer or raw bytes of the test's, or says nothing.

#include "quorvel/proto/helper_messages.h"

#include "quorvel/sys/local_pipe.h"

#include "quorvel/crypto/sha256.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::mesh::testing {

struct HelperStep {
  enum class Kind {
    // SendFile, then reads the release's size of bytes, then InstallerStarted.
    Take,
    // Failed with `text`.
    Refuse,
    // `answer` as one frame.
    Answer,
    // `raw` as it is.
    Raw,
    // Reads the request and says nothing.
    Silent,
  };
  Kind kind = Kind::Take;
  std::string text;
  proto::HelperAnswer answer;
  base::Bytes raw;
};

inline HelperStep helper_refuses(std::string text) {
  return {HelperStep::Kind::Refuse, std::move(text), {}, {}};
}

namespace detail {
struct HelperServerState;
} // namespace detail

class HelperServerDouble {
public:
  // Serves the pipe at `path` (root's, as the test runs as root). Fails as the bind does.
  static base::Result<HelperServerDouble> start(boost::asio::any_io_executor executor,
                                                std::filesystem::path path,
                                                std::vector<HelperStep> script);

  // The requests it read, in order.
  const std::vector<proto::HelperRequest>& requests() const;
  // The SHA-256 of each installer it took.
  const std::vector<crypto::Sha256Digest>& taken() const;

  // Stops listening; the pipe's file goes. Every test stops its helper.
  void stop();

private:
  explicit HelperServerDouble(std::shared_ptr<detail::HelperServerState> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::HelperServerState> state_;
};

} // namespace quorvel::mesh::testing
