/*
 * Translates one ACME request into a blocking call of web's HTTP client, with the body limit and
 * time limit applied, and adds the URL to the error if it fails.
 */
#include "acme_http.h"

#include "quorvel/web/transfer/transfer_failure.h"

namespace quorvel::relay::acme {
namespace {

// The comparison is case-sensitive: "post" would be sent as a GET.
web::HttpMethod method_of(std::string_view method) {
  return method == "HEAD"   ? web::HttpMethod::Head
         : method == "POST" ? web::HttpMethod::Post
                            : web::HttpMethod::Get;
}

} // namespace

base::Result<HttpAnswer> http_exchange(const HttpRequest& request,
                                       const std::optional<std::filesystem::path>& roots,
                                       std::chrono::seconds timeout) {
  web::HttpRequest asked;
  asked.method = method_of(request.method);
  asked.url = request.url;
  // An empty field means that the header is not set here.
  if (!request.content_type.empty()) {
    asked.headers.emplace_back("Content-Type", request.content_type);
  }
  if (!request.accept.empty()) {
    asked.headers.emplace_back("Accept", request.accept);
  }
  // A body given with another method is left out.
  if (asked.method == web::HttpMethod::Post) {
    asked.body = request.body;
  }
  asked.user_agent = "quorvel-relay";
  asked.roots = roots;
  asked.time_limit = timeout;
  asked.max_body = MAX_ANSWER_BODY;
  base::Result<web::HttpResponse> answer = web::http_request(asked);
  if (!answer) {
    base::Error error = std::move(answer.error());
    // The library's short text of its code, as these reports have always said it.
    const auto* failure = error.reason<web::TransferFailure>();
    if (failure != nullptr && failure->cause == web::TransferFailure::Cause::Library) {
      // Only the text changes: the kind and the TransferFailure reason are carried over, so
      // callers can still examine both.
      error = base::Error(failure->summary, error.kind()).with_reason(*failure);
    }
    return std::move(error).context("asking {}", request.url);
  }
  return answer;
}

} // namespace quorvel::relay::acme
