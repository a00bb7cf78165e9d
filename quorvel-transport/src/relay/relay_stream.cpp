/*
 * Carries relay frames over plain TCP or TLS and translates addresses and errors between Asio and
 * the base types. A client connection is set up by `start_client_tls` when it uses TLS; after that
 * `read_into` and `write_frames` move bytes asynchronously on either kind of stream. Plain TCP
 * also has a path that does not wait, opened by `start_writing_now` and used through `read_now`
 * and `write_now`.
 */
#include "relay/relay_stream.h"

#include "quorvel/transport/relay/relay_frames.h"

#include "quorvel/sys/sockets.h"

#include "quorvel/crypto/openssl_error.h"

#include "quorvel/base/ip_address.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include <openssl/err.h>
#include <openssl/x509v3.h>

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

asio::awaitable<boost::system::error_code> RelayStream::read_into(RelayFrameReader& reader) {
  auto room = reader.prepare();
  auto [error, n] = co_await async_read_some(asio::buffer(room.data(), room.size()),
                                             asio::as_tuple(asio::use_awaitable));
  // Bytes count as received only once committed; after an error the prepared room is simply left
  // unused.
  if (!error) {
    reader.commit(n);
  }
  co_return error;
}

asio::awaitable<boost::system::error_code>
RelayStream::write_frames(const std::vector<base::Bytes>& blocks) {
  auto use = asio::as_tuple(asio::use_awaitable);
  boost::system::error_code error;
  if (tls() != nullptr) {
    // TLS writes one buffer at a time, in records of its own: a block of frames each, so that
    // small packets share records.
    for (const auto& block : blocks) {
      // `async_write` repeats partial writes until the block is out. The first error ends the
      // loop, so later blocks are not tried.
      std::tie(error, std::ignore) = co_await asio::async_write(*this, asio::buffer(block), use);
      if (error) {
        break;
      }
    }
  } else {
    // One gathered write covers all blocks. `buffers_` only points into `blocks`, so the caller
    // must keep them alive and unchanged until this completes, and a second write meanwhile would
    // overwrite the list.
    buffers_.clear();
    for (const auto& block : blocks) {
      buffers_.push_back(asio::buffer(block));
    }
    std::tie(error, std::ignore) = co_await asio::async_write(*this, buffers_, use);
  }
  co_return error;
}

bool RelayStream::start_writing_now() {
  auto* plain = std::get_if<tcp::socket>(&stream_);
  if (plain == nullptr) {
    return false;
  }
  boost::system::error_code error;
  // This affects the socket's synchronous calls, which now report that they would block instead of
  // waiting; asynchronous operations work as before.
  plain->non_blocking(true, error);
  return !error;
}

std::size_t RelayStream::read_now(RelayFrameReader& reader) {
  auto room = reader.prepare();
  boost::system::error_code error;
  // `std::get` throws on a TLS stream, so `start_writing_now` must have returned true first.
  // Having nothing to read also arrives as an error, hence the plain 0 below.
  const std::size_t n =
      std::get<tcp::socket>(stream_).read_some(asio::buffer(room.data(), room.size()), error);
  if (error) {
    return 0;
  }
  reader.commit(n);
  return n;
}

std::size_t RelayStream::write_now(std::span<const base::ByteView> pieces) {
  boost::system::error_code error;
  // Goes to the native socket directly, past Asio. `error` is dropped and the caller sees just the
  // count, which may end in the middle of a piece.
  return sys::send_now(std::get<tcp::socket>(stream_).native_handle(), pieces, error);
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
    // An IPv4-mapped IPv6 address becomes plain IPv4, so a peer compares equal whichever socket
    // family reported it. The scope is kept only for what remains IPv6: a link-local address with
    // scope 3 keeps 3, a mapped one gets 0.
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
  // Both ends derive the same bytes from the session's secrets, provided label and length match
  // and neither passes a context (the null, 0, 0 here). The handshake must be complete, or the
  // export fails.
  if (SSL_export_keying_material(tls->native_handle(), out.data(), out.size(),
                                 RELAY_EXPORTER_LABEL.data(), RELAY_EXPORTER_LABEL.size(), nullptr,
                                 0, 0) != 1) {
    return crypto::openssl_error().context("exporting the TLS channel binding");
  }
  return out;
}

base::Error stream_error(std::string_view what, const boost::system::error_code& error) {
  using base::ErrorKind;
  ErrorKind kind = ErrorKind::Io;
  // A close counts as the same early end whether seen by TCP, by TLS without its closing alert, or
  // by the HTTP parser.
  if (error == asio::error::eof || error == asio::ssl::error::stream_truncated ||
      error == boost::beast::http::error::end_of_stream) {
    kind = ErrorKind::UnexpectedEof;
  } else if (error == asio::error::connection_refused) {
    kind = ErrorKind::ConnectionRefused;
  } else if (error == asio::error::connection_reset) {
    kind = ErrorKind::ConnectionReset;
  } else if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor) {
    kind = ErrorKind::TimedOut; // only a deadline closes the socket meanwhile
  }
  return base::Error::of_kind(kind, "{}", error.message()).context("{}", what);
}

asio::awaitable<base::Result<void>> start_client_tls(std::optional<RelayStream>& stream,
                                                     tcp::socket socket, const RelayClientTls& tls,
                                                     const std::string& host) {
  using base::ErrorKind;
  SSL* ssl = SSL_new(tls.native_handle());
  if (ssl == nullptr) {
    co_return crypto::openssl_error().context("making a TLS session");
  }
  // The stream owns `ssl` from here and frees it, so the error returns below need no cleanup. The
  // raw pointer stays usable as long as `stream` keeps this session.
  stream.emplace(TlsStream(std::move(socket), ssl));
  bool is_literal = base::IpAddress::parse(host).has_value();
  // SNI carries host names, not IP addresses, so a literal is only set as the address the
  // certificate must contain. For a name both calls must succeed; the comparison then yields 1,
  // matching the success value of the literal branch.
  int named = is_literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str())
                         : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                               SSL_set1_host(ssl, host.c_str()) == 1;
  if (named != 1) {
    co_return crypto::openssl_error().context("setting the server's name for TLS");
  }
  // Errors of earlier work on this thread would otherwise name the handshake's failure.
  ERR_clear_error();
  auto [error] = co_await stream->tls()->async_handshake(asio::ssl::stream_base::client,
                                                         asio::as_tuple(asio::use_awaitable));
  if (!error) {
    co_return base::ok();
  }
  // Checked before the handshake error, whose general text would hide the reason, such as an
  // expired certificate.
  if (long verified = SSL_get_verify_result(ssl); verified != X509_V_OK) {
    co_return base::Error::of_kind(ErrorKind::ConnectionRefused, "certificate verify failed: {}",
                                   X509_verify_cert_error_string(verified))
        .context("TLS handshake");
  }
  // Remaining TLS library errors, such as a refusal alert, become ConnectionRefused. Socket errors
  // and a truncated stream have other categories and fall through, so a handshake cut off by
  // `close` ends as TimedOut.
  if (error.category() == asio::error::get_ssl_category()) {
    co_return base::Error::of_kind(ErrorKind::ConnectionRefused, "{}", error.message())
        .context("TLS handshake");
  }
  co_return stream_error("TLS handshake", error);
}

} // namespace quorvel::transport::detail
