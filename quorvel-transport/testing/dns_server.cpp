#include "quorvel/transport/testing/dns_server.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <ldns/ldns.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace quorvel::transport::testing {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::string lower(std::string name) {
  while (!name.empty() && name.back() == '.') {
    name.pop_back();
  }
  std::ranges::transform(name, name.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

struct Entry {
  std::vector<std::string> texts;
  std::vector<base::IpAddress> addresses;
  std::uint8_t rcode = 0;
  std::string alias;
};

} // namespace

struct DnsTestServer::State {
  asio::io_context io;
  asio::ip::udp::socket udp{io};
  asio::ip::tcp::acceptor tcp{io};
  std::thread thread;

  mutable std::mutex mu;
  // Guarded by mu.
  std::map<std::string, Entry> names;
  bool silent = false;
  bool truncate = false;

  std::atomic<std::size_t> queries{0};
  std::atomic<std::size_t> tcp_queries{0};

  // The answer to `query`, or nothing for no answer at all.
  std::vector<std::uint8_t> answer(const std::uint8_t* data, std::size_t size, bool over_udp) {
    ldns_pkt* query = nullptr;
    if (ldns_wire2pkt(&query, data, size) != LDNS_STATUS_OK) {
      return {};
    }
    ++queries;
    std::lock_guard lock(mu);
    if (silent || ldns_rr_list_rr_count(ldns_pkt_question(query)) != 1) {
      ldns_pkt_free(query);
      return {};
    }
    const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(query), 0);
    char* owner_text = ldns_rdf2str(ldns_rr_owner(question));
    std::string name = lower(owner_text);
    std::free(owner_text);
    const ldns_rr_type type = ldns_rr_get_type(question);

    ldns_pkt* reply = ldns_pkt_new();
    ldns_pkt_set_id(reply, ldns_pkt_id(query));
    ldns_pkt_set_qr(reply, true);
    ldns_pkt_set_rd(reply, ldns_pkt_rd(query));
    ldns_pkt_set_ra(reply, true);
    ldns_pkt_push_rr(reply, LDNS_SECTION_QUESTION, ldns_rr_clone(question));
    auto found = names.find(name);
    if (found == names.end()) {
      ldns_pkt_set_rcode(reply, LDNS_RCODE_NXDOMAIN);
    } else if (found->second.rcode != 0) {
      ldns_pkt_set_rcode(reply, found->second.rcode);
    } else if (over_udp && truncate) {
      ldns_pkt_set_tc(reply, true);
    } else {
      ldns_rdf* owner = ldns_rdf_clone(ldns_rr_owner(question));
      // One alias step, then the target's records under the target's name.
      const Entry* entry = &found->second;
      if (!entry->alias.empty()) {
        ldns_rr* cname = ldns_rr_new();
        ldns_rr_set_owner(cname, owner);
        ldns_rr_set_type(cname, LDNS_RR_TYPE_CNAME);
        ldns_rr_set_ttl(cname, 60);
        ldns_rdf* target = ldns_dname_new_frm_str(entry->alias.c_str());
        ldns_rr_push_rdf(cname, target);
        ldns_pkt_push_rr(reply, LDNS_SECTION_ANSWER, cname);
        owner = ldns_rdf_clone(target);
        auto aliased = names.find(lower(entry->alias));
        static const Entry none;
        entry = aliased == names.end() ? &none : &aliased->second;
      }
      auto add = [&](ldns_rr_type rr_type, ldns_rdf* rdata) {
        ldns_rr* rr = ldns_rr_new();
        ldns_rr_set_owner(rr, ldns_rdf_clone(owner));
        ldns_rr_set_type(rr, rr_type);
        ldns_rr_set_ttl(rr, 60);
        ldns_rr_push_rdf(rr, rdata);
        return rr;
      };
      if (type == LDNS_RR_TYPE_TXT) {
        for (const std::string& text : entry->texts) {
          ldns_rr* rr = nullptr;
          for (std::size_t at = 0; at == 0 || at < text.size(); at += 255) {
            const std::string piece = text.substr(at, 255);
            std::string string(1, static_cast<char>(piece.size()));
            string += piece;
            ldns_rdf* rdf = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_STR, string.size(), string.data());
            if (rr == nullptr) {
              rr = add(LDNS_RR_TYPE_TXT, rdf);
            } else {
              ldns_rr_push_rdf(rr, rdf);
            }
          }
          ldns_pkt_push_rr(reply, LDNS_SECTION_ANSWER, rr);
        }
      }
      for (const base::IpAddress& address : entry->addresses) {
        if (type == LDNS_RR_TYPE_A && address.is_v4()) {
          ldns_pkt_push_rr(reply, LDNS_SECTION_ANSWER,
                           add(LDNS_RR_TYPE_A,
                               ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, 4, address.octets().data())));
        } else if (type == LDNS_RR_TYPE_AAAA && address.is_v6()) {
          ldns_pkt_push_rr(reply, LDNS_SECTION_ANSWER,
                           add(LDNS_RR_TYPE_AAAA, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_AAAA, 16,
                                                                        address.octets().data())));
        }
      }
      ldns_rdf_deep_free(owner);
    }
    std::uint8_t* wire = nullptr;
    std::size_t wire_size = 0;
    std::vector<std::uint8_t> bytes;
    if (ldns_pkt2wire(&wire, reply, &wire_size) == LDNS_STATUS_OK) {
      bytes.assign(wire, wire + wire_size);
      std::free(wire);
    }
    ldns_pkt_free(reply);
    ldns_pkt_free(query);
    return bytes;
  }

  asio::awaitable<void> serve_udp() {
    std::vector<std::uint8_t> buffer(65535);
    for (;;) {
      asio::ip::udp::endpoint from;
      error_code code;
      std::size_t size = co_await udp.async_receive_from(
          asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, code));
      if (code == asio::error::operation_aborted) {
        co_return;
      }
      if (code) {
        continue;
      }
      std::vector<std::uint8_t> reply = answer(buffer.data(), size, true);
      if (!reply.empty()) {
        co_await udp.async_send_to(asio::buffer(reply), from,
                                   asio::redirect_error(asio::use_awaitable, code));
      }
    }
  }

  asio::awaitable<void> serve_tcp_client(asio::ip::tcp::socket socket) {
    error_code code;
    std::array<std::uint8_t, 2> length{};
    co_await asio::async_read(socket, asio::buffer(length),
                              asio::redirect_error(asio::use_awaitable, code));
    if (code) {
      co_return;
    }
    std::vector<std::uint8_t> message(std::size_t{length[0]} << 8 | length[1]);
    co_await asio::async_read(socket, asio::buffer(message),
                              asio::redirect_error(asio::use_awaitable, code));
    if (code) {
      co_return;
    }
    ++tcp_queries;
    std::vector<std::uint8_t> reply = answer(message.data(), message.size(), false);
    if (reply.empty()) {
      co_return;
    }
    std::vector<std::uint8_t> framed;
    framed.reserve(reply.size() + 2);
    framed.push_back(static_cast<std::uint8_t>(reply.size() >> 8));
    framed.push_back(static_cast<std::uint8_t>(reply.size()));
    framed.insert(framed.end(), reply.begin(), reply.end());
    co_await asio::async_write(socket, asio::buffer(framed),
                               asio::redirect_error(asio::use_awaitable, code));
  }

  asio::awaitable<void> serve_tcp() {
    for (;;) {
      error_code code;
      asio::ip::tcp::socket socket =
          co_await tcp.async_accept(asio::redirect_error(asio::use_awaitable, code));
      if (code == asio::error::operation_aborted) {
        co_return;
      }
      if (!code) {
        asio::co_spawn(io, serve_tcp_client(std::move(socket)), asio::detached);
      }
    }
  }
};

DnsTestServer::DnsTestServer() : state_(std::make_shared<State>()) {
  const auto loopback = asio::ip::make_address_v4("127.0.0.1");
  // UDP first at any free port, then TCP at the same one; retried when TCP's is taken.
  for (int attempt = 0; attempt < 20; ++attempt) {
    error_code code;
    state_->udp = asio::ip::udp::socket(state_->io);
    state_->udp.open(asio::ip::udp::v4());
    state_->udp.bind({loopback, 0});
    const std::uint16_t port = state_->udp.local_endpoint().port();
    state_->tcp = asio::ip::tcp::acceptor(state_->io);
    state_->tcp.open(asio::ip::tcp::v4());
    state_->tcp.set_option(asio::socket_base::reuse_address(true));
    (void)state_->tcp.bind({loopback, port}, code);
    if (!code) {
      state_->tcp.listen();
      break;
    }
  }
  asio::co_spawn(state_->io, state_->serve_udp(), asio::detached);
  asio::co_spawn(state_->io, state_->serve_tcp(), asio::detached);
  state_->thread = std::thread([state = state_] { state->io.run(); });
}

DnsTestServer::~DnsTestServer() {
  state_->io.stop();
  state_->thread.join();
}

base::SocketAddress DnsTestServer::address() const {
  return {base::IpAddress::loopback(base::IpFamily::V4), state_->udp.local_endpoint().port()};
}

void DnsTestServer::set_txt(const std::string& name, std::vector<std::string> records) {
  std::lock_guard lock(state_->mu);
  state_->names[lower(name)].texts = std::move(records);
}

void DnsTestServer::set_addresses(const std::string& name, std::vector<base::IpAddress> addresses) {
  std::lock_guard lock(state_->mu);
  state_->names[lower(name)].addresses = std::move(addresses);
}

void DnsTestServer::set_rcode(const std::string& name, std::uint8_t rcode) {
  std::lock_guard lock(state_->mu);
  state_->names[lower(name)].rcode = rcode;
}

void DnsTestServer::set_alias(const std::string& name, const std::string& target) {
  std::lock_guard lock(state_->mu);
  state_->names[lower(name)].alias = target;
}

void DnsTestServer::set_silent(bool silent) {
  std::lock_guard lock(state_->mu);
  state_->silent = silent;
}

void DnsTestServer::set_truncate_udp(bool truncate) {
  std::lock_guard lock(state_->mu);
  state_->truncate = truncate;
}

std::size_t DnsTestServer::queries() const {
  return state_->queries;
}

std::size_t DnsTestServer::tcp_queries() const {
  return state_->tcp_queries;
}

} // namespace quorvel::transport::testing
