#pragma once
// A test certificate authority on loopback: Debian's pebble, with pebble-challtestsrv as its
// DNS server so that every name it validates points at 127.0.0.1. Both end with the object.

#include "quorvel/transport/testing/program.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace quorvel::relay::testing {

class Pebble {
public:
  // Whether the programs are installed; tests skip without them.
  static bool available();

  // Starts both programs in `folder`; validates HTTP-01 challenges on `http_port` of 127.0.0.1.
  Pebble(const std::filesystem::path& folder, std::uint16_t http_port);
  Pebble(const Pebble&) = delete;
  Pebble& operator=(const Pebble&) = delete;
  ~Pebble();

  bool started() const { return started_; }
  std::string directory_url() const;
  // The root that pebble's own HTTPS certificate (directory and management) comes from.
  const std::filesystem::path& roots() const { return roots_; }
  // Where pebble hands out the root of the certificates it issues (fresh each start).
  std::string roots_url() const;

private:
  std::filesystem::path roots_;
  std::uint16_t acme_port_ = 0;
  std::uint16_t management_port_ = 0;
  std::unique_ptr<transport::testing::Program> dns_;
  std::unique_ptr<transport::testing::Program> pebble_;
  bool started_ = false;
};

} // namespace quorvel::relay::testing
