#pragma once
// A DNS server on loopback for tests: answers A, AAAA and TXT questions from a table the test
// fills, over UDP and TCP on one port, on a thread of its own. It can also answer with a
// failure code, cut UDP answers short (so that clients ask again over TCP), or say nothing.

#include "quorvel/base/ip_address.h"
#include "quorvel/base/socket_address.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::transport::testing {

class DnsTestServer {
public:
  // Listens on 127.0.0.1 at a free port.
  DnsTestServer();
  DnsTestServer(const DnsTestServer&) = delete;
  DnsTestServer& operator=(const DnsTestServer&) = delete;
  ~DnsTestServer();

  base::SocketAddress address() const;

  // The TXT records of `name` (each text is split into strings of at most 255 bytes).
  void set_txt(const std::string& name, std::vector<std::string> records);
  void set_addresses(const std::string& name, std::vector<base::IpAddress> addresses);
  // `name` is answered with `rcode` and no records.
  void set_rcode(const std::string& name, std::uint8_t rcode);
  // An alias: `name` is a CNAME of `target`, whose records follow in the same answer.
  void set_alias(const std::string& name, const std::string& target);
  // Answers nothing at all.
  void set_silent(bool silent);
  // Answers over UDP carry no records and the truncation flag.
  void set_truncate_udp(bool truncate);

  // Questions received, over either transport and over TCP alone.
  std::size_t queries() const;
  std::size_t tcp_queries() const;

  struct State;

private:
  std::shared_ptr<State> state_;
};

} // namespace quorvel::transport::testing
