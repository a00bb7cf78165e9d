#pragma once
// One libcurl easy handle with what every transfer sets alike: the library initialised once
// per process, no signals, the server's certificate verified (against a PEM bundle when given,
// else the system's authorities), the library's detailed error text, and a flag on which an
// abandoned transfer stops. Each call blocks, so callers run it on a pool of blocking work.

#include "quorvel/web/transfer/transfer_failure.h"

#include "quorvel/base/error.h"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::web::detail {

class CurlTransfer {
public:
  // A handle that verifies the server against `roots` (none: the system's authorities) and
  // stops soon after `abandon` becomes true (null: never); `abandon` must outlive the handle.
  // Fails with CURL_NOT_STARTED.
  static base::Result<CurlTransfer> start(const std::optional<std::filesystem::path>& roots,
                                          const std::atomic<bool>* abandon);

  // The handle set up afresh for the next transfer, as `start` leaves a new one; the connections
  // it keeps open stay for that transfer to reuse.
  void reuse(const std::optional<std::filesystem::path>& roots, const std::atomic<bool>* abandon);

  CURL* get() const { return curl_.get(); }

  // Runs the transfer; fails as transfer_failure.h says of the library's failures and of an
  // abandoned transfer.
  base::Result<void> perform();

private:
  void set_up(const std::optional<std::filesystem::path>& roots, const std::atomic<bool>* abandon);

  struct Handle {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  };
  CurlTransfer(std::unique_ptr<CURL, Handle> curl, std::optional<std::string> roots)
      : curl_(std::move(curl)),
        roots_(std::make_unique<std::optional<std::string>>(std::move(roots))),
        details_(std::make_unique<std::array<char, CURL_ERROR_SIZE>>()) {}

  std::unique_ptr<CURL, Handle> curl_;
  // The library keeps pointers to these, so they do not move with the handle.
  std::unique_ptr<std::optional<std::string>> roots_;
  std::unique_ptr<std::array<char, CURL_ERROR_SIZE>> details_;
};

struct CurlListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListFree>;

// `list` with `line` appended.
CurlList append_to(CurlList list, const std::string& line);

// The errors of the causes other than the library's own, as transfer_failure.h says.
base::Error not_started_error();
base::Error abandoned_error();
base::Error body_too_large_error(std::size_t max_body, bool answer_started);

} // namespace quorvel::web::detail
