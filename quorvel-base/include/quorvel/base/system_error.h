#pragma once
// The one place where an errno value becomes an `Error`.

#include "quorvel/base/error.h"

#include <boost/system/error_code.hpp>

#include <string_view>
#include <system_error>

namespace quorvel::base {

// An error category of a component's own stream errors that travel as Asio error codes (the
// packed agent stream's block errors) and name their kind, so that `error_from_code` keeps it.
class KindedErrorCategory : public boost::system::error_category {
public:
  virtual ErrorKind kind_of(int value) const noexcept = 0;
};

// Maps an errno value to its kind, with the system's text as the message.
ErrorKind error_kind_of_errno(int code);
Error error_from_errno(int code);

// The same for Asio's and the standard library's error codes. Asio's end of stream becomes
// kind UnexpectedEof with the text "early eof".
Error error_from_code(const boost::system::error_code& code);
Error error_from_code(const std::error_code& code);

} // namespace quorvel::base
