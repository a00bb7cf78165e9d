#include "quorvel/agent/printing/printed_texts.h"

#include "quorvel/base/socket_address.h"

#include <gtest/gtest.h>

namespace quorvel::agent {
namespace {

TEST(EscapeControlChars, MakesEveryMarkThatMovesTextVisible) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"right-to-left override", "name\u202etxt.exe", "name\\u{202e}txt.exe"},
      {"tab", "a\tb", "a\\tb"},
      {"line feed and carriage return", "a\r\nb", "a\\r\\nb"},
      {"escape character", "\x1b[31m", "\\u{1b}[31m"},
      {"nul", std::string("a\0b", 3), "a\\u{0}b"},
      {"delete and a C1 control", "\x7f\xc2\x85", "\\u{7f}\\u{85}"},
      {"isolates and marks", "\u2066\u200e\u061c", "\\u{2066}\\u{200e}\\u{61c}"},
      {"accents stay", "caf\u00e9", "caf\u00e9"},
      {"quotes and backslashes stay", "\"a\\b\"", "\"a\\b\""},
      {"bytes that are not UTF-8 stay", "a\xff", "a\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_control_chars(c.text), c.want);
  }
}

TEST(ErrorReportLines, GivesOneLineForAFailureAndThreeMoreBeforeItsCauses) {
  EXPECT_EQ(error_report_lines(base::Error("no key")), std::vector<std::string>{"Error: no key"});

  base::Error error =
      base::Error("denied\x1b").context("opening {}", "/a").context("reading the {}", "state");
  EXPECT_EQ(error_report_lines(error),
            (std::vector<std::string>{"Error: reading the state", "",
                                      "Caused by:", "    opening /a", "    denied\\u{1b}"}));
}

TEST(JoinAgentListText, NamesRelaysWithoutTheirKeys) {
  EXPECT_EQ(join_agent_list_text({"  https://relay.example/#secret-key  "}),
            "https://relay.example/");
  EXPECT_EQ(join_agent_list_text({"first", "second"}), "first, second");
  EXPECT_EQ(join_agent_list_text({}), "");
}

TEST(DeviceAddrsTexts, SplitsRelaysFromDirectAddresses) {
  transport::TransportAddresses addresses{
      transport::RelayUrl::parse("https://relay.example/").value(),
      base::SocketAddress::parse("192.0.2.1:7842").value(),
      base::SocketAddress::parse("[2001:db8::1]:443").value(),
      transport::CustomAddress{7, {1, 2}},
  };
  proto::DeviceAddrs texts = device_addrs_texts(addresses);
  EXPECT_EQ(texts.relays, std::vector<std::string>{"https://relay.example/"});
  EXPECT_EQ(texts.direct, (std::vector<std::string>{"192.0.2.1:7842", "[2001:db8::1]:443"}));
}

} // namespace
} // namespace quorvel::agent
