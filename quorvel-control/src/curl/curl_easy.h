#pragma once
// One libcurl transfer with what every transfer of the control plane sets alike: the authorities
// that the server's certificate must chain to, no signals, the library's error text, and a flag
// on which an abandoned transfer stops. Code mails and identity-provider requests both start
// from it; each call blocks, so callers run it on a pool of blocking work.

#include "quorvel/base/error.h"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

namespace quorvel::control::detail {

inline constexpr std::string_view CURL_NOT_STARTED = "libcurl could not start a transfer";
inline constexpr std::string_view TRANSFER_ABANDONED = "the transfer was abandoned";

class CurlEasy {
public:
  // A handle that verifies the server against the PEM bundle at `roots` and stops soon after
  // `abandon` becomes true; `abandon` must outlive the handle. Fails with CURL_NOT_STARTED.
  static base::Result<CurlEasy> start(const std::filesystem::path& roots,
                                      const std::atomic<bool>& abandon);

  CURL* get() const { return curl_.get(); }

  // Runs the transfer. Fails with kind Cancelled and TRANSFER_ABANDONED once abandoned, else
  // with the library's error text: kind TimedOut past its own limit, else kind Io.
  base::Result<void> perform();

private:
  struct Handle {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  };
  CurlEasy(std::unique_ptr<CURL, Handle> curl, std::string roots)
      : curl_(std::move(curl)), roots_(std::make_unique<std::string>(std::move(roots))),
        details_(std::make_unique<std::array<char, CURL_ERROR_SIZE>>()) {}

  std::unique_ptr<CURL, Handle> curl_;
  // The library keeps pointers to these, so they do not move with the handle.
  std::unique_ptr<std::string> roots_;
  std::unique_ptr<std::array<char, CURL_ERROR_SIZE>> details_;
};

struct CurlListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListFree>;

// `list` with `line` appended.
CurlList append_to(CurlList list, const std::string& line);

} // namespace quorvel::control::detail
