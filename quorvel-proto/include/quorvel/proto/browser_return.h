#pragma once
// What a device sends on a `LoginBrowser` stream after the control plane's `LoginOpen`: one
// frame of at most MAX_BROWSER_RETURN bytes saying how the browser came back, with a code or
// with the provider's failure.
//
//     BrowserReturn  0 Code {code, state, redirect}  1 Failed {text}

#include <cstddef>
#include <string>
#include <variant>

namespace quorvel::proto {

inline constexpr std::size_t MAX_BROWSER_RETURN = 8192;

struct BrowserReturn {
  struct Code {
    // The authorization code, and the state that came with it.
    std::string code;
    std::string state;
    // The loopback address that the browser was sent back to.
    std::string redirect;
    friend bool operator==(const Code&, const Code&) = default;
  };
  struct Failed {
    std::string text;
    friend bool operator==(const Failed&, const Failed&) = default;
  };

  std::variant<Code, Failed> value;

  friend bool operator==(const BrowserReturn&, const BrowserReturn&) = default;
};

} // namespace quorvel::proto
