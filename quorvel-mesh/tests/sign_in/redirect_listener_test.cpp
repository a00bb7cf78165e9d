/*
 * Checks the loopback HTTP side of a browser sign-in: reading the browser's request, building the
 * page that answers it, and the listener that does both over real sockets. The reader and the page
 * are tested on plain strings. The listener test binds a port, starts the wait for the callback
 * and plays the browser in a second coroutine on the same io_context.
 */
#include "quorvel/mesh/sign_in/redirect_listener.h"

#include "quorvel/base/clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// No socket is opened on this port. The reader is given the address as that of the running sign-in
// and hands it back inside a Code answer.
constexpr std::string_view REDIRECT = "http://127.0.0.1:4242/quorvel";

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
}

// Fills in the same state and redirect address that the loop passes to the reader, so a row names
// only its code.
proto::BrowserReturn code_of(std::string code) {
  return {proto::BrowserReturn::Code{std::move(code), "s-1", std::string(REDIRECT)}};
}
proto::BrowserReturn failure_of(std::string text) {
  return {proto::BrowserReturn::Failed{std::move(text)}};
}

TEST(ReadRedirectRequest, OnlyThisSignInsPathAndStateEndTheWait) {
  struct Case {
    const char* name;
    std::string head;
    // Two kinds of empty are kept apart here. No reply at all is expected for a request that is
    // not a GET, while a reply whose answer is empty is a 404 page that leaves the sign-in
    // waiting.
    std::optional<RedirectReply> reply;
  };
  const RedirectReply nothing{"404 Not Found", "Nothing here.", std::nullopt};
  const std::string signed_in = "You are signed in to Quorvel. You can close this tab.";
  const std::string unfinished =
      "Signing in to Quorvel did not finish. Go back to Quorvel to try again.";
  // Values are form-decoded, so a%2Bb+c becomes "a+b c": the escape gives a plus and the bare plus
  // a space. An error outweighs a code in the same request, and another state gets the same page
  // as an unknown path.
  const Case cases[] = {
      {"a code", get("/quorvel?state=s-1&code=abc"),
       RedirectReply{"200 OK", signed_in, code_of("abc")}},
      {"decoded values", get("/quorvel?code=a%2Bb+c&state=s%2D1"),
       RedirectReply{"200 OK", signed_in, code_of("a+b c")}},
      {"the last code counts", get("/quorvel?state=s-1&code=one&code=two"),
       RedirectReply{"200 OK", signed_in, code_of("two")}},
      {"an error with its description",
       get("/quorvel?state=s-1&error=access_denied&error_description=no+thanks"),
       RedirectReply{"200 OK", unfinished, failure_of("access_denied (no thanks)")}},
      {"an error alone", get("/quorvel?state=s-1&error=access_denied"),
       RedirectReply{"200 OK", unfinished, failure_of("access_denied")}},
      {"a code and an error", get("/quorvel?state=s-1&code=abc&error=late"),
       RedirectReply{"200 OK", unfinished, failure_of("late")}},
      {"neither", get("/quorvel?state=s-1"),
       RedirectReply{"200 OK", unfinished, failure_of("no code")}},
      {"another state", get("/quorvel?state=s-2&code=abc"), nothing},
      {"no state", get("/quorvel?code=abc"), nothing},
      {"the icon", get("/favicon.ico"), nothing},
      {"a longer path", get("/quorvel/x?state=s-1&code=abc"), nothing},
      {"a post", "POST /quorvel?state=s-1&code=abc HTTP/1.1\r\n\r\n", std::nullopt},
      {"no method", "\r\n\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<RedirectReply> reply = read_redirect_request(c.head, "s-1", REDIRECT);
    // Has to stop the test on a mismatch, because the comparisons below read c.reply whenever
    // reply has a value.
    ASSERT_EQ(reply.has_value(), c.reply.has_value());
    if (reply) {
      EXPECT_EQ(reply->status, c.reply->status);
      EXPECT_EQ(reply->text, c.reply->text);
      EXPECT_EQ(reply->answer, c.reply->answer);
    }
  }
}

TEST(RedirectPage, StatesItsOwnLength) {
  const std::string page = redirect_page("404 Not Found", "Nothing here.");
  const std::string body = "<!doctype html><meta charset=utf-8><title>Quorvel</title><body "
                           "style=\"font:16px system-ui,sans-serif;margin:3em\"><p>Nothing "
                           "here.</p>";
  // The expected length is counted from the body written out above, so a count that took in the
  // headers or missed a byte would fail.
  EXPECT_EQ(page, "HTTP/1.1 404 Not Found\r\ncontent-type: text/html; charset=utf-8\r\n"
                  "content-length: " +
                      std::to_string(body.size()) +
                      "\r\ncache-control: no-store\r\nreferrer-policy: no-referrer\r\n"
                      "connection: close\r\n\r\n" +
                      body);
}

// The request is taken by value so that the coroutine frame owns the bytes while async_write is
// suspended.
asio::awaitable<std::string> ask(std::uint16_t port, std::string request) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::make_address_v4("127.0.0.1"), port},
                                asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  std::string answer;
  // Reads until the listener closes the connection. That end arrives as an error code, and
  // as_tuple returns it as a value instead of throwing, so the collected answer is still handed
  // back.
  auto [failed, read] = co_await asio::async_read(socket, asio::dynamic_buffer(answer),
                                                  asio::as_tuple(asio::use_awaitable));
  (void)failed;
  (void)read;
  co_return answer;
}

TEST(RedirectListener, AnswersEveryBrowserAndEndsWithThisSignInsReturn) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, so the test does not depend on a fixed one; the
  // address is then built from the port it got.
  base::Result<RedirectListener> listener = RedirectListener::bind(io.get_executor(), 0);
  ASSERT_TRUE(listener) << listener.error().chain_text();
  ASSERT_NE(listener->port(), 0);
  EXPECT_EQ(listener->redirect_address(),
            "http://127.0.0.1:" + std::to_string(listener->port()) + "/quorvel");

  // A second sign-in cannot take the same port.
  base::Result<RedirectListener> second =
      RedirectListener::bind(io.get_executor(), listener->port());
  ASSERT_FALSE(second);
  // Only the start is compared, since the system's own reason follows the last colon and its
  // wording varies.
  EXPECT_TRUE(second.error().chain_text().starts_with(
      "listening on 127.0.0.1:" + std::to_string(listener->port()) +
      " for the browser; is another sign-in running on this computer?: "))
      << second.error().chain_text();

  // The outer optional tells a wait that never ended from one that ended with an error.
  std::optional<base::Result<proto::BrowserReturn>> returned;
  // Nothing runs until run_for below. Both coroutines then run on this one thread, so the locals
  // they write need no lock.
  asio::co_spawn(io, listener->wait_for_browser_callback("s-1", base::SystemClock::instance()),
                 [&](std::exception_ptr, base::Result<proto::BrowserReturn> got) {
                   returned = std::move(got);
                 });
  std::string icon;
  std::string signed_in;
  const std::uint16_t port = listener->port();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Named first: g++ 12 destroys a by-value argument made inside co_await twice.
        auto first = ask(port, get("/favicon.ico"));
        // The icon request comes first and must not end the wait; otherwise the second request
        // would find nobody to answer it.
        icon = co_await std::move(first);
        auto second = ask(port, get("/quorvel?state=s-1&code=abc"));
        signed_in = co_await std::move(second);
      },
      asio::detached);
  // Returns as soon as both coroutines are done; the five seconds only bound a listener that
  // hangs.
  io.run_for(5s);
  EXPECT_TRUE(icon.starts_with("HTTP/1.1 404 Not Found\r\n")) << icon;
  EXPECT_TRUE(signed_in.starts_with("HTTP/1.1 200 OK\r\n")) << signed_in;
  EXPECT_NE(signed_in.find("You are signed in to Quorvel."), std::string::npos);
  ASSERT_TRUE(returned && *returned);
  const auto* code = std::get_if<proto::BrowserReturn::Code>(&(*returned)->value);
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->code, "abc");
  EXPECT_EQ(code->redirect, listener->redirect_address());
}

} // namespace
} // namespace quorvel::mesh
