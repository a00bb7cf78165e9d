#include "quorvel/base/system_error.h"

#include <boost/asio/error.hpp>

#include <cerrno>
#include <cstring>

namespace quorvel::base {

ErrorKind error_kind_of_errno(int code) {
  switch (code) {
  case ENOENT:
  case ENOTDIR:
    return ErrorKind::NotFound;
  case EACCES:
  case EPERM:
    return ErrorKind::PermissionDenied;
  case EEXIST:
    return ErrorKind::AlreadyExists;
  case EAGAIN:
    return ErrorKind::WouldBlock;
  case EBUSY:
    return ErrorKind::Busy;
  case ECONNREFUSED:
    return ErrorKind::ConnectionRefused;
  case ECONNRESET:
  case EPIPE:
    return ErrorKind::ConnectionReset;
  case ETIMEDOUT:
    return ErrorKind::TimedOut;
  case ECANCELED:
    return ErrorKind::Cancelled;
  case EINVAL:
    return ErrorKind::InvalidInput;
  case ENOSYS:
  case EOPNOTSUPP:
    return ErrorKind::Unsupported;
  default:
    return ErrorKind::Io;
  }
}

Error error_from_errno(int code) {
  return Error(std::strerror(code), error_kind_of_errno(code));
}

Error error_from_code(const boost::system::error_code& code) {
  if (code == boost::asio::error::eof) {
    return Error("early eof", ErrorKind::UnexpectedEof);
  }
  if (code == boost::asio::error::operation_aborted) {
    return Error("the operation was cancelled", ErrorKind::Cancelled);
  }
  if (code.category() == boost::system::system_category() ||
      code.category() == boost::system::generic_category()) {
    return Error(code.message(), error_kind_of_errno(code.value()));
  }
  if (const auto* kinded = dynamic_cast<const KindedErrorCategory*>(&code.category())) {
    return Error(code.message(), kinded->kind_of(code.value()));
  }
  return Error(code.message(), ErrorKind::Io);
}

Error error_from_code(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return Error(code.message(), error_kind_of_errno(code.value()));
  }
  return Error(code.message(), ErrorKind::Io);
}

} // namespace quorvel::base
