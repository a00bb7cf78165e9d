// Reads arbitrary bytes as what a browser, or any program of this computer, writes to the
// sign-in's loopback listener. The reader answers or refuses without crashing, hands on a
// return only for the path and state of this sign-in, and its page always states its length.

#include "quorvel/mesh/sign_in/redirect_listener.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view head =
      input.substr(0, mesh::redirect_head_end(input).value_or(input.size()));
  const auto reply = mesh::read_redirect_request(head, "s1", "http://127.0.0.1:1/quorvel");
  if (!reply) {
    return 0;
  }
  if (reply->answer) {
    if (const auto* code = std::get_if<proto::BrowserReturn::Code>(&reply->answer->value);
        code != nullptr && code->state != "s1") {
      std::abort();
    }
    if (reply->status != "200 OK") {
      std::abort();
    }
  }
  const std::string page = mesh::redirect_page(reply->status, reply->text);
  if (page.find("content-length: ") == std::string::npos) {
    std::abort();
  }
  return 0;
}
