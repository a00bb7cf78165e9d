#pragma once
// The machine-wide store of trusted root certificates.
//
// On Linux an administrator places certificates in /usr/local/share/ca-certificates, and
// update-ca-certificates compiles every certificate that the machine trusts into one PEM
// bundle, /etc/ssl/certs/ca-certificates.crt, which TLS libraries read. What that bundle
// holds is what the machine trusts, so the store is read from there.

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::sys {

inline constexpr std::string_view ROOT_STORE_NOT_AVAILABLE =
    "the machine's root certificate store is not available on this system";

class RootStore {
public:
  // The store of this machine.
  static RootStore machine();
  // A store whose compiled bundle is the file at `bundle`, for tests and other roots.
  static RootStore at(std::filesystem::path bundle) { return RootStore(std::move(bundle)); }

  const std::filesystem::path& bundle() const { return bundle_; }

  // Whether the store exists on this system (its bundle is a regular file).
  bool is_available() const;

  // The DER bytes of every certificate in the store, in the bundle's order. Blocks on the
  // file. A block that is not valid base64 is not a certificate and is left out. Fails with
  // kind Unsupported and `ROOT_STORE_NOT_AVAILABLE` when the store does not exist, kind Io
  // (or the errno's kind) when the bundle cannot be read.
  base::Result<std::vector<base::Bytes>> certificates() const;

private:
  explicit RootStore(std::filesystem::path bundle) : bundle_(std::move(bundle)) {}

  std::filesystem::path bundle_;
};

// `store.certificates()` as one task on `pool`, resuming on the caller's executor: the way to
// read a store from an event loop or the window thread.
boost::asio::awaitable<base::Result<std::vector<base::Bytes>>>
read_certificates(boost::asio::thread_pool& pool, RootStore store = RootStore::machine());

} // namespace quorvel::sys
