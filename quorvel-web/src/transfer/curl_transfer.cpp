/*
 * Makes, resets and runs the libcurl handle and turns the library's result codes into the
 * program's errors. `start` and `reuse` both end in `set_up`, so a new and a reused handle begin
 * with the same settings; callers add their own options after that and then call `perform`. The
 * abandon flag is polled by a progress callback, whose stop comes back from `perform` as a
 * Cancelled error.
 */
#include "transfer/curl_transfer.h"

#include "quorvel/sys/sockets.h"

#include <mutex>

namespace quorvel::web::detail {
namespace {

// Called about once a second while the server is silent, and at every step of the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A value other than 0 makes the library end with CURLE_ABORTED_BY_CALLBACK, which `perform`
  // looks for.
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// The library opens its connections inheritable; a command the agent starts meanwhile must not
// hold one, so they are opened close-on-exec here.
curl_socket_t open_connection_socket(void*, curlsocktype, curl_sockaddr* address) {
  boost::system::error_code error;
  sys::FileDescriptor fd =
      sys::open_socket_descriptor(address->family, address->socktype, address->protocol, error);
  // `release` hands the descriptor to the library, which closes it with the connection.
  return error ? CURL_SOCKET_BAD : fd.release();
}

// The one reading of the library's codes as kinds.
base::ErrorKind kind_of(CURLcode code) {
  switch (code) {
  case CURLE_OPERATION_TIMEDOUT:
    return base::ErrorKind::TimedOut;
  case CURLE_COULDNT_CONNECT:
    return base::ErrorKind::ConnectionRefused;
  default:
    return base::ErrorKind::Io;
  }
}

} // namespace

base::Result<CurlTransfer> CurlTransfer::start(const std::optional<std::filesystem::path>& roots,
                                               const std::atomic<bool>* abandon) {
  static std::once_flag once;
  // Several threads may start their first transfers at once; the others wait here until the
  // initialisation is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, Handle> curl(curl_easy_init());
  if (!curl) {
    return not_started_error();
  }
  CurlTransfer transfer(std::move(curl), std::nullopt);
  transfer.set_up(roots, abandon);
  return transfer;
}

void CurlTransfer::reuse(const std::optional<std::filesystem::path>& roots,
                         const std::atomic<bool>* abandon) {
  // Drops every option but keeps open connections, so verification, error buffer and abandon flag
  // must all be set again.
  curl_easy_reset(curl_.get());
  set_up(roots, abandon);
}

void CurlTransfer::set_up(const std::optional<std::filesystem::path>& roots,
                          const std::atomic<bool>* abandon) {
  *roots_ = roots ? std::optional<std::string>(roots->string()) : std::nullopt;
  CURL* c = get();
  // Without roots the option is left alone and the library's default authorities apply.
  if (*roots_) {
    curl_easy_setopt(c, CURLOPT_CAINFO, (*roots_)->c_str());
  }
  // The first checks the certificate's chain, the second that it names the host of the URL.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps the library from using signals for its timeouts, which would disturb a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, details_->data());
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &open_connection_socket);
  if (abandon != nullptr) {
    // Progress reports are off by default, and the callback would never run without this.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, abandon);
  }
}

base::Result<void> CurlTransfer::perform() {
  (*details_)[0] = '\0';
  const CURLcode code = curl_easy_perform(curl_.get());
  if (code == CURLE_OK) {
    return base::ok();
  }
  if (code == CURLE_ABORTED_BY_CALLBACK) {
    return abandoned_error();
  }
  std::string summary = curl_easy_strerror(code);
  // The buffer was emptied before the run, so text in it belongs to this transfer; some failures
  // leave it empty.
  std::string text = (*details_)[0] != '\0' ? std::string(details_->data()) : summary;
  return base::Error(std::move(text), kind_of(code))
      .with_reason(TransferFailure{TransferFailure::Cause::Library, false, std::move(summary)});
}

// Ownership passes through the call: the library takes the old head, or null for a first entry,
// and returns the list's head. It copies `line`, so a temporary will do.
CurlList append_to(CurlList list, const std::string& line) {
  return CurlList(curl_slist_append(list.release(), line.c_str()));
}

base::Error not_started_error() {
  return base::Error(std::string(CURL_NOT_STARTED), base::ErrorKind::Other)
      .with_reason(TransferFailure{TransferFailure::Cause::NotStarted});
}

base::Error abandoned_error() {
  return base::Error(std::string(TRANSFER_ABANDONED), base::ErrorKind::Cancelled)
      .with_reason(TransferFailure{TransferFailure::Cause::Abandoned});
}

// The caller passes `answer_started`, since only its header callback saw the status line.
base::Error body_too_large_error(std::size_t max_body, bool answer_started) {
  return base::Error::of_kind(base::ErrorKind::InvalidData, "the answer is longer than {} bytes",
                              max_body)
      .with_reason(TransferFailure{TransferFailure::Cause::BodyTooLarge, answer_started});
}

} // namespace quorvel::web::detail
