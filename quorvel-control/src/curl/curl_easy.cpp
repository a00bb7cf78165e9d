/*
 * Prepares a blocking libcurl transfer and turns its outcome into a result. `start` sets the
 * shared options and hands libcurl pointers to memory the object holds on the heap; a caller can
 * add its own options through `get()`, after which `perform` maps the library's code to an error
 * kind.
 */
#include "curl/curl_easy.h"

#include <mutex>

namespace quorvel::control::detail {
namespace {

// Called about once a second while the server is silent, and at every step of the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which
  // `perform` reports as Cancelled.
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

} // namespace

base::Result<CurlEasy> CurlEasy::start(const std::filesystem::path& roots,
                                       const std::atomic<bool>& abandon) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, Handle> curl(curl_easy_init());
  if (!curl) {
    return base::Error(std::string(CURL_NOT_STARTED), base::ErrorKind::Other);
  }
  CurlEasy easy(std::move(curl), roots.string());
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_CAINFO, easy.roots_->c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, easy.details_->data());
  // libcurl calls the progress function only while this option is 0; at its default of 1 the
  // abandon flag would go unread.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &abandon);
  return easy;
}

base::Result<void> CurlEasy::perform() {
  (*details_)[0] = '\0';
  const CURLcode code = curl_easy_perform(curl_.get());
  if (code == CURLE_OK) {
    return base::ok();
  }
  if (code == CURLE_ABORTED_BY_CALLBACK) {
    return base::Error(std::string(TRANSFER_ABANDONED), base::ErrorKind::Cancelled);
  }
  // The buffer was emptied before the run, so its text belongs to this failure; when libcurl wrote
  // none, the code's general text stands in.
  const std::string text =
      (*details_)[0] != '\0' ? std::string(details_->data()) : curl_easy_strerror(code);
  return base::Error(text, code == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::TimedOut
                                                            : base::ErrorKind::Io);
}

CurlList append_to(CurlList list, const std::string& line) {
  // libcurl copies the line and returns the list's head, so callers must go on with the returned
  // list.
  return CurlList(curl_slist_append(list.release(), line.c_str()));
}

} // namespace quorvel::control::detail
