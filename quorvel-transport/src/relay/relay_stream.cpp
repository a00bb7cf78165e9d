#include "relay_stream.h"

#include "quorvel/transport/relay_frames.h"

#include "quorvel/crypto/openssl_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <tuple>

namespace quorvel::transport::detail {

tcp::endpoint to_tcp_endpoint(const base::SocketAddress& address) {
  if (const base::Ipv4Address* v4 = address.ip.v4()) {
    return {asio::ip::address_v4(v4->octets), address.port};
  }
  asio::ip::address_v6::bytes_type bytes;
  std::ranges::copy(address.ip.v6()->octets, bytes.begin());
  return {asio::ip::address_v6(bytes, address.scope_id), address.port};
}

asio::awaitable<boost::system::error_code>
RelayStream::write_frames(const std::vector<base::Bytes>& frames) {
  auto use = asio::as_tuple(asio::use_awaitable);
  boost::system::error_code error;
  if (tls() != nullptr) {
    // TLS writes one buffer per record: join the frames, so small packets share records.
    joined_.clear();
    for (const auto& frame : frames) {
      joined_.insert(joined_.end(), frame.begin(), frame.end());
    }
    std::tie(error, std::ignore) = co_await asio::async_write(*this, asio::buffer(joined_), use);
  } else {
    buffers_.clear();
    for (const auto& frame : frames) {
      buffers_.push_back(asio::buffer(frame));
    }
    std::tie(error, std::ignore) = co_await asio::async_write(*this, buffers_, use);
  }
  co_return error;
}

base::SocketAddress from_tcp_endpoint(const tcp::endpoint& endpoint) {
  base::SocketAddress out;
  out.port = endpoint.port();
  asio::ip::address ip = endpoint.address();
  if (ip.is_v4()) {
    out.ip = base::Ipv4Address{ip.to_v4().to_bytes()};
  } else {
    base::Ipv6Address v6;
    auto bytes = ip.to_v6().to_bytes();
    std::ranges::copy(bytes, v6.octets.begin());
    out.ip = base::IpAddress(v6).unmapped();
    out.scope_id = out.ip.is_v6() ? ip.to_v6().scope_id() : 0;
  }
  return out;
}

base::Result<base::Bytes> channel_binding(RelayStream& stream) {
  TlsStream* tls = stream.tls();
  if (tls == nullptr) {
    return base::Error::of_kind(base::ErrorKind::InvalidData,
                                "the relay asks to bind the proof to TLS, but the connection to "
                                "it is plain");
  }
  base::Bytes out(RELAY_CHANNEL_BINDING_LEN);
  if (SSL_export_keying_material(tls->native_handle(), out.data(), out.size(),
                                 RELAY_EXPORTER_LABEL.data(), RELAY_EXPORTER_LABEL.size(), nullptr,
                                 0, 0) != 1) {
    return crypto::openssl_error().context("exporting the TLS channel binding");
  }
  return out;
}

} // namespace quorvel::transport::detail
