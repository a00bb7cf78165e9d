/*
 * Checks the steps around a browser sign-in: adding the return address to the sign-in address,
 * reading the state from the browser's return, publishing what the window shows, and opening the
 * browser. The first three are plain calls. For the last, the fixture points the browser variable
 * at a shell script that writes its first argument and its argument count into a named pipe, and
 * the test reads that pipe.
 */
#include "quorvel/mesh/sign_in/sign_in.h"

#include "quorvel/sys/web_browser.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace quorvel::mesh {
namespace {

namespace fs = std::filesystem;

TEST(SignIn, TheReturnAddressGoesIntoTheSignInAddressFormEncoded) {
  struct Case {
    const char* address;
    const char* return_address;
    const char* expected;
  };
  // The parameter is joined with "&" if the address already holds a "?", and with "?" if not.
  // Encoding works on bytes, so the two-byte \xc3\xa9 gives %C3%A9, while a space becomes a plus.
  const Case cases[] = {
      {"https://idp.example.org/authorize?client_id=qv&state=s1", "http://127.0.0.1:49152/quorvel",
       "https://idp.example.org/authorize?client_id=qv&state=s1&redirect_uri="
       "http%3A%2F%2F127.0.0.1%3A49152%2Fquorvel"},
      {"https://idp.example.org/authorize", "http://127.0.0.1:49152/quorvel",
       "https://idp.example.org/authorize?redirect_uri=http%3A%2F%2F127.0.0.1%3A49152%2Fquorvel"},
      // A "?" anywhere counts, and nothing of the address is changed.
      {"https://idp.example.org/a#x?y", "a b", "https://idp.example.org/a#x?y&redirect_uri=a+b"},
      {"x", "*-._~+%\xc3\xa9", "x?redirect_uri=*-._%7E%2B%25%C3%A9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(add_redirect_uri_param(c.address, c.return_address), c.expected) << c.address;
  }
}

TEST(SignIn, TheStateOfTheBrowsersReturn) {
  struct Case {
    const char* target;
    std::optional<std::string> state;
  };
  // An empty state differs from none: "?state" gives "", a missing name gives nullopt. Only the
  // first "?" opens the query and only the first "=" splits a pair, so "/q?a=1?state=x" holds just
  // the parameter a, and "state==x" yields "=x".
  const Case cases[] = {
      {"/quorvel?code=abc&state=a%2Bb", "a+b"},
      {"/quorvel?state=a+b", "a b"},
      // An escape that ends the value or the whole address is decoded too.
      {"/quorvel?state=ab%2B&code=1", "ab+"},
      {"/quorvel?state=%41", "A"},
      {"/quorvel?state=first&state=second", "first"},
      {"/quorvel", std::nullopt},
      {"/quorvel?code=abc", std::nullopt},
      {"/quorvel?states=x&xstate=y", std::nullopt},
      {"/quorvel?&&state=x&", "x"},
      {"/quorvel?state", ""},
      {"/quorvel?state==x", "=x"},
      // Names are decoded too; a "%" without two hex digits stays.
      {"/quorvel?st%61te=x", "x"},
      {"/quorvel?state=100%&x=1", "100%"},
      {"/quorvel?state=%zz%4", "%zz%4"},
      {"/q?a=1?state=x", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_callback_state_param(c.target), c.state) << c.target;
  }
}

TEST(SignIn, PublishingWhatTheWindowShows) {
  SignInStatus status;
  EXPECT_EQ(status.get(), SignInState{});
  proto::ControlReply::LoginPrompt prompt{"https://cp.example.org/device", std::nullopt,
                                          "ABCD-EFGH", 600};
  // The complete address is still absent here, so the plain one is shown. Once it is set below, it
  // takes that place and the code stays the same.
  publish_login_prompt(status, prompt);
  EXPECT_EQ(status.get(), SignInState(SignInPrompt{"https://cp.example.org/device", "ABCD-EFGH"}));
  prompt.verification_uri_complete = "https://cp.example.org/device?code=ABCD-EFGH";
  publish_login_prompt(status, prompt);
  EXPECT_EQ(status.get(),
            SignInState(SignInPrompt{prompt.verification_uri_complete.value(), "ABCD-EFGH"}));
  publish_login_link(status, "https://idp.example.org/authorize");
  // A link carries no code to type in, which the state expresses as an empty string.
  EXPECT_EQ(status.get(), SignInState(SignInPrompt{"https://idp.example.org/authorize", ""}));
  publish_login_failure(status,
                        base::Error("connection refused").context("listening on 127.0.0.1:1"));
  EXPECT_EQ(status.get(),
            SignInState(SignInFailed{"listening on 127.0.0.1:1: connection refused"}));
}

// A browser program that hands the address it was given to a named pipe of the test.
class Browser : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's folder.
    folder_ = fs::temp_directory_path() / ("quorvel-browser-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    pipe_ = folder_ / "address";
    // mkfifo fails if the path exists. Tests of one process share the folder name, so TearDown has
    // to remove it before the next SetUp.
    ASSERT_EQ(::mkfifo(pipe_.c_str(), 0600), 0);
    program_ = folder_ / "browser";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it is made executable and started.
    std::ofstream(program_) << "#!/bin/sh\nprintf '%s|%s' \"$1\" \"$#\" > '" << pipe_.string()
                            << "'\n";
    fs::permissions(program_, fs::perms::owner_all);
    if (const char* before = std::getenv(std::string(sys::BROWSER_VARIABLE).c_str())) {
      // Copied into a string, because the setenv below may invalidate the pointer that getenv
      // returned.
      before_ = before;
    }
    ::setenv(std::string(sys::BROWSER_VARIABLE).c_str(), program_.c_str(), 1);
    // Without O_NONBLOCK this open would wait for a writer. Having the reader open first also lets
    // the script open the pipe for writing without blocking.
    reader_ = ::open(pipe_.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader_, 0);
  }

  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when the pipe may not have been opened
    // and reader_ is still -1.
    if (reader_ >= 0) {
      ::close(reader_);
    }
    if (before_) {
      ::setenv(std::string(sys::BROWSER_VARIABLE).c_str(), before_->c_str(), 1);
    } else {
      ::unsetenv(std::string(sys::BROWSER_VARIABLE).c_str());
    }
    fs::remove_all(folder_);
  }

  // What the browser was started with: its address and how many arguments it got.
  std::string started_with() {
    std::string got;
    char buffer[512];
    for (;;) {
      // A read on a pipe without a writer returns 0 at once, which would look like the end, so
      // poll first waits for data or for a writer that has closed.
      pollfd ready{reader_, POLLIN, 0};
      // Bounds a browser that never starts; a started one answers at once.
      if (::poll(&ready, 1, 10'000) <= 0) {
        return got;
      }
      const ssize_t n = ::read(reader_, buffer, sizeof buffer);
      // Zero means that the script has closed its end, so everything it wrote has been collected.
      if (n <= 0) {
        return got;
      }
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }

  fs::path folder_;
  fs::path pipe_;
  fs::path program_;
  std::optional<std::string> before_;
  int reader_ = -1;
};

TEST_F(Browser, AWebAddressIsHandedOverNormalisedAsOneArgument) {
  // No shell reads it: what a shell would run stays text.
  auto plain = open_sign_in_page_in_browser("HTTPS://IdP.Example.ORG?x=1;$(id)");
  ASSERT_TRUE(plain) << plain.error().chain_text();
  // Scheme and host are lowered and the empty path becomes "/", but the query is kept as it is.
  // The 1 behind the bar is the argument count: neither the semicolon nor the $(id) split or
  // changed anything.
  EXPECT_EQ(started_with(), "https://idp.example.org/?x=1;$(id)|1");
}

TEST_F(Browser, WhatIsNoWebAddressNeverReachesTheSystem) {
  struct Case {
    const char* address;
    std::string message;
  };
  // The first two rows parse but have another scheme, and the message names them. The last two do
  // not parse, so they get the fixed message with the parser's reason chained behind it.
  const Case cases[] = {
      {"file:///etc/passwd", "not a web address: file:///etc/passwd"},
      {"javascript:alert(1)", "not a web address: javascript:alert(1)"},
      {"no address at all", std::string(SIGN_IN_ADDRESS)},
      {"", std::string(SIGN_IN_ADDRESS)},
  };
  for (const Case& c : cases) {
    auto opened = open_sign_in_page_in_browser(c.address);
    ASSERT_FALSE(opened) << c.address;
    EXPECT_EQ(opened.error().message(), c.message);
    if (c.message == SIGN_IN_ADDRESS) {
      // The parser says why.
      EXPECT_GT(opened.error().chain().size(), 1u);
    }
  }
  // Nothing was started: the pipe never had a writer.
  pollfd ready{reader_, POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 0), 0);
}

TEST_F(Browser, ABrowserThatCannotStartSaysSo) {
  ::setenv(std::string(sys::BROWSER_VARIABLE).c_str(), (folder_ / "missing").c_str(), 1);
  // The variable names a file that does not exist; TearDown puts the earlier value back.
  auto opened = open_sign_in_page_in_browser("https://idp.example.org/");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), STARTING_THE_BROWSER);
}

} // namespace
} // namespace quorvel::mesh
