#pragma once
// Two network namespaces joined by a veth pair, for tests that cross a real network stack.
//
// Needs root and iproute2; `available()` says why not otherwise, for GTEST_SKIP. The
// namespaces get addresses of their own (10.201.x.1 and .2, fd00:201:x::1 and ::2) and no
// route off the machine. Sockets bound through `in_namespace` belong to that namespace for
// their whole life, whichever thread uses them later.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quorvel::transport::testing {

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

} // namespace quorvel::transport::testing
