/*
 * Stores an error as a kind and a stack of messages, and renders it as one line or as a multi-line
 * report. The constructor pushes the first message, and readers go through layers_ from the back,
 * so that message comes out last, as the root cause.
 */
#include "quorvel/base/error.h"

#include "quorvel/base/escaped_text.h"

#include <cstdio>

namespace quorvel::base {

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
  case ErrorKind::Other:
    return "other";
  case ErrorKind::Io:
    return "i/o";
  case ErrorKind::UnexpectedEof:
    return "unexpected end of file";
  case ErrorKind::WriteZero:
    return "write zero";
  case ErrorKind::InvalidData:
    return "invalid data";
  case ErrorKind::InvalidInput:
    return "invalid input";
  case ErrorKind::NotFound:
    return "not found";
  case ErrorKind::PermissionDenied:
    return "permission denied";
  case ErrorKind::AlreadyExists:
    return "already exists";
  case ErrorKind::WouldBlock:
    return "would block";
  case ErrorKind::Busy:
    return "busy";
  case ErrorKind::ConnectionRefused:
    return "connection refused";
  case ErrorKind::ConnectionReset:
    return "connection reset";
  case ErrorKind::TimedOut:
    return "timed out";
  case ErrorKind::Cancelled:
    return "cancelled";
  case ErrorKind::Unsupported:
    return "unsupported";
  }
  // Reached only by a value that matches no enumerator.
  return "other";
}

Error::Error(std::string message, ErrorKind kind) : kind_(kind) {
  layers_.push_back(std::move(message));
}

std::vector<std::string> Error::chain() const {
  return {layers_.rbegin(), layers_.rend()};
}

// Layers "no such file" and then "cannot read settings" give "cannot read settings: no such file".
std::string Error::chain_text() const {
  std::string text;
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    if (!text.empty()) {
      text += ": ";
    }
    text += *it;
  }
  return text;
}

std::string error_report(const Error& error) {
  std::vector<std::string> chain = error.chain();
  // front() relies on the layer that the constructor pushes. Escaping turns a line feed inside a
  // message into \n, so each layer keeps to one line of the report.
  std::string report = "Error: " + escape_control_chars(chain.front());
  if (chain.size() > 1) {
    report += "\n\nCaused by:";
    for (std::size_t i = 1; i < chain.size(); ++i) {
      report += "\n    " + escape_control_chars(chain[i]);
    }
  }
  return report;
}

void print_error_report(const Error& error) {
  std::string report = error_report(error);
  std::fprintf(stderr, "%s\n", report.c_str());
}

} // namespace quorvel::base
