// Test support that steps into network namespaces, which only Linux has; it is not part of
// the transport and uses the system directly for that reason.
#include "quorvel/transport/testing/netns.h"

#include "quorvel/transport/testing/shell.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

namespace quorvel::transport::testing {

NamespacePair::NamespacePair(int index) : index_(index) {
  std::string tag = std::to_string(::getpid() % 100000) + "-" + std::to_string(index);
  first_ = "qvt-" + tag + "-a";
  second_ = "qvt-" + tag + "-b";
  if (::geteuid() != 0) {
    unavailable_ = "network namespaces need root";
    return;
  }
  if (!shell("command -v ip")) {
    unavailable_ = "iproute2 (ip) is not installed";
    return;
  }
  std::string veth_a = "qv" + std::to_string(::getpid() % 100000) + "a" + std::to_string(index);
  std::string veth_b = "qv" + std::to_string(::getpid() % 100000) + "b" + std::to_string(index);
  std::string n = std::to_string(index);
  // Addresses are added after the move because an interface loses them when it changes namespace.
  // With nodad the IPv6 addresses skip duplicate detection and can be used at once.
  const std::string steps[] = {
      "ip netns add " + first_,
      "ip netns add " + second_,
      "ip link add " + veth_a + " type veth peer name " + veth_b,
      "ip link set " + veth_a + " netns " + first_,
      "ip link set " + veth_b + " netns " + second_,
      "ip -n " + first_ + " link set lo up",
      "ip -n " + second_ + " link set lo up",
      "ip -n " + first_ + " addr add 10.201." + n + ".1/24 dev " + veth_a,
      "ip -n " + second_ + " addr add 10.201." + n + ".2/24 dev " + veth_b,
      "ip -n " + first_ + " addr add fd00:201:" + n + "::1/64 dev " + veth_a + " nodad",
      "ip -n " + second_ + " addr add fd00:201:" + n + "::2/64 dev " + veth_b + " nodad",
      "ip -n " + first_ + " link set " + veth_a + " up",
      "ip -n " + second_ + " link set " + veth_b + " up",
  };
  for (const std::string& step : steps) {
    if (!shell(step)) {
      unavailable_ = "could not set up network namespaces: " + step;
      return;
    }
  }
}

NamespacePair::~NamespacePair() {
  // Deleting a namespace deletes its end of the veth pair, and with it the other end.
  shell("ip netns del " + first_);
  shell("ip netns del " + second_);
}

std::string NamespacePair::first_v4() const {
  return "10.201." + std::to_string(index_) + ".1";
}
std::string NamespacePair::second_v4() const {
  return "10.201." + std::to_string(index_) + ".2";
}
std::string NamespacePair::first_v6() const {
  return "fd00:201:" + std::to_string(index_) + "::1";
}
std::string NamespacePair::second_v6() const {
  return "fd00:201:" + std::to_string(index_) + "::2";
}

// setns moves the calling thread only; other threads, and sockets already open, stay in their
// namespace.
bool join_network_namespace(const std::string& name) {
  std::string path = "/var/run/netns/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  bool joined = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return joined;
}

// Uses a thread of its own so that the caller's namespace does not change. The join means `work`
// has finished on return; false means it was not run. An exception escaping `work` ends the
// process.
bool NamespacePair::in_namespace(const std::string& name, const std::function<void()>& work) {
  bool joined = false;
  std::thread worker([&] {
    joined = join_network_namespace(name);
    if (joined) {
      work();
    }
  });
  worker.join();
  return joined;
}

bool NamespacePair::run_in(const std::string& name, const std::string& command) {
  return shell("ip netns exec " + name + " " + command);
}

ThreadNamespace::ThreadNamespace() {
  static int made = 0;
  name_ = "qvt-" + std::to_string(::getpid() % 100000) + "-own-" + std::to_string(++made);
  if (::geteuid() != 0) {
    unavailable_ = "network namespaces need root";
    return;
  }
  if (!shell("ip netns add " + name_) || !shell("ip -n " + name_ + " link set lo up")) {
    unavailable_ = "could not set up the network namespace " + name_;
    shell("ip netns del " + name_);
    return;
  }
  // Namespaces belong to threads, hence thread-self and not self, which stands for the main
  // thread. The descriptor is taken before the move, as it is the way back.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home_ < 0 || !join_network_namespace(name_)) {
    unavailable_ = "could not move into the network namespace " + name_;
  }
}

// Has to run on the thread that ran the constructor, since setns would otherwise move a different
// one.
ThreadNamespace::~ThreadNamespace() {
  if (home_ >= 0) {
    (void)::setns(home_, CLONE_NEWNET);
    ::close(home_);
  }
  shell("ip netns del " + name_);
}

// Waits for the thread's answer, so joined_ is settled once the constructor returns. If joining
// failed, the thread ends without running io_.
NamespaceThread::NamespaceThread(const std::string& name) {
  std::promise<bool> joined;
  std::future<bool> answer = joined.get_future();
  thread_ = std::thread([this, name, &joined] {
    bool in = join_network_namespace(name);
    joined.set_value(in);
    if (in) {
      io_.run();
    }
  });
  joined_ = answer.get();
}

NamespaceThread::~NamespaceThread() {
  work_.reset();
  // Makes run() return even with handlers still pending, which are then not run; without it the
  // join could wait forever.
  io_.stop();
  thread_.join();
}

} // namespace quorvel::transport::testing
