#include "quorvel/proto/agent_messages.h"

#include "quorvel/proto/frame.h"

#include "message_test_support.h"
#include "scripted_stream.h"

#include "quorvel/base/hex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::proto {
namespace {
using ::testing::HasSubstr;
using C = AgentCommand;
using R = AgentReply;

using testing::expect_wire_form;
using testing::hex;

AgentRequest request(AgentCommand command) {
  return AgentRequest{AGENT_PROTOCOL_VERSION, std::move(command)};
}

AgentCommand as_account(std::string account, AgentCommand inner) {
  return C{C::AsAccount{std::move(account), Boxed<AgentCommand>(std::move(inner))}};
}

// One command of each variant, in wire order, with every field set to something that shows.
std::vector<AgentCommand> every_command() {
  return {
      C{C::Info{}},
      C{C::Exec{{"ls", "-l"}, "/tmp", 1500, 1u << 20}},
      C{C::Shell{80, 24, std::vector<std::string>{"bash"}, "xterm-256color"}},
      C{C::ShellAttach{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 300, 120, 40}},
      C{C::Stat{"/etc/hosts"}},
      C{C::List{"/var"}},
      C{C::Download{"/var/log/syslog", 4096}},
      C{C::Upload{"/srv/", "a.bin", 70000, 0644, true, false}},
      C{C::Admin{"hunter2", {AdminFileRequest::Change{ChangeRequest::Delete{"/srv/old"}}}}},
      C{C::KeepAwake{true}},
      C{C::Run{"notepad", std::nullopt}},
      C{C::Screen{true, 1}},
      C{ChangeRequest{ChangeRequest::Save{"/srv/b.txt", base::to_bytes("hi"), Digest32{9}}}},
      C{C::Logs{200}},
      C{C::ClearLogs{}},
      as_account("svc", C{C::Run{"whoami", "/"}}),
  };
}

std::vector<AgentReply> every_reply() {
  return {
      R{AgentInfo{"host", "linux", "x86_64", "1.2.0", 4,
                  Report{{AccountState{"backup", 3, "logon failed"}}, std::nullopt, 1700000000000},
                  Adapter{"eth0", AdapterKind::OtherVpn}}},
      R{ExecResult{-1, true, base::to_bytes("out"), {0xc3, 0x28}, true, false, 61000}},
      R{R::ShellStarted{"bash", {0xaa}, 300}},
      R{R::ShellAttached{"bash", 1000, 24}},
      R{FileStat{"/etc/hosts", FileKind::Symlink, 220, 1700000000000, 0644}},
      R{DirListing{"/var", {DirEntry{"log", FileKind::Dir, 4096, std::nullopt}}, true}},
      R{R::DownloadReady{"/a", 10, 4}},
      R{R::UploadReady{"/a", 6}},
      R{R::UploadDone{"/a", 10}},
      R{ErrorBody{AgentErrorCode::Busy, "busy right now"}},
      R{AwakeState{false, "no inhibitor"}},
      R{R::RunStarted{}},
      R{R::ScreenStarted{}},
      R{R::Changed{"/srv/b.txt"}},
      R{R::Logs{{LogFile{"agent", "/var/log/quorveld.log", 5000, 1700000000, "last line"}}}},
      R{R::LogsCleared{{"agent"}, {"screen: busy"}}},
  };
}

std::vector<ShellInput> every_shell_input() {
  return {ShellInput{ShellInput::Data{{0x03, 0xff}}}, ShellInput{ShellInput::Resize{132, 50}},
          ShellInput{ShellInput::Close{}}};
}

template <class T> void expect_variant_round_trip(const T& value, std::size_t index) {
  SCOPED_TRACE(::testing::Message() << "variant " << index);
  auto bytes = encode(value);
  ASSERT_TRUE(bytes) << bytes.error().chain_text();
  auto back = decode<T>(*bytes);
  ASSERT_TRUE(back) << back.error().chain_text();
  EXPECT_TRUE(*back == value);
}

TEST(AgentMessages, EveryVariantRoundTripsUnderItsWireIndex) {
  const auto commands = every_command();
  ASSERT_EQ(commands.size(), std::variant_size_v<decltype(AgentCommand::value)>);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const AgentRequest sent = request(commands[i]);
    expect_variant_round_trip(sent, i);
    // The version 4 is one byte, so the command's index follows at once.
    EXPECT_EQ(encode(sent).value().at(1), i);
  }
  const auto replies = every_reply();
  ASSERT_EQ(replies.size(), std::variant_size_v<decltype(AgentReply::value)>);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    expect_variant_round_trip(replies[i], i);
    EXPECT_EQ(encode(replies[i]).value().at(0), i);
  }
  const auto inputs = every_shell_input();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    expect_variant_round_trip(inputs[i], i);
    EXPECT_EQ(encode(inputs[i]).value().at(0), i);
  }
}

TEST(AgentMessages, AdminCarriesEachFileRequestUnderItsWireIndex) {
  const std::vector<AdminFileRequest> inner = {
      {AdminFileRequest::Stat{"C:\\"}},
      {AdminFileRequest::List{"C:\\"}},
      {AdminFileRequest::Download{"C:\\a", 1}},
      {AdminFileRequest::Upload{"C:\\a", {}, 1, std::nullopt, false, true}},
      {ChangeRequest{ChangeRequest::Move{"C:\\a", "C:\\b"}}},
  };
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const AgentRequest sent = request(C{C::Admin{"pw", inner[i]}});
    expect_variant_round_trip(sent, i);
    // version, 8, the password "pw" (length and two bytes), then the inner index.
    EXPECT_EQ(encode(sent).value().at(5), i);
  }
}

TEST(AgentMessages, EncodesRequestsByteExactly) {
  struct Case {
    std::string_view name;
    AgentCommand command;
    std::string hex;
  };
  const Case cases[] = {
      {"info", C{C::Info{}}, "0400"},
      {"stat of a three-character path", C{C::Stat{"C:\\"}},
       "0404"
       "03433a5c"},
      {"as an account around info", as_account("svc", C{C::Info{}}),
       "040f"
       "03737663"
       "00"},
      {"keep awake, only asking", C{C::KeepAwake{}},
       "0409"
       "00"},
      {"keep awake on", C{C::KeepAwake{true}},
       "0409"
       "0101"},
      {"exec", C{C::Exec{{"id"}, std::nullopt, 0, 300}},
       "0401"
       "01"
       "026964"
       "00"
       "00"
       "ac02"},
      {"shell with a program and terminal type",
       C{C::Shell{80, 1000, std::vector<std::string>{"sh"}, "vt100"}},
       "0402"
       "50"
       "e807"
       "01"
       "01"
       "027368"
       "01"
       "057674313030"},
      {"a terminal as an account: the terminal's fields follow its index",
       as_account("svc", C{C::Shell{80, 24, std::nullopt, std::nullopt}}),
       "040f"
       "03737663"
       "02"
       "50"
       "18"
       "00"
       "00"},
      {"attach: the session id has no length",
       C{C::ShellAttach{{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b,
                         0x1c, 0x1d, 0x1e, 0x1f},
                        128,
                        1,
                        2}},
       "0403"
       "101112131415161718191a1b1c1d1e1f"
       "8001"
       "01"
       "02"},
      {"upload", C{C::Upload{"/f", "a", 5, 0x1ed, true, false}},
       "0407"
       "022f66"
       "0161"
       "05"
       "01ed03"
       "01"
       "00"},
      {"save with a digest: the digest has no length",
       C{ChangeRequest{ChangeRequest::Save{"/f", {0x41}, Digest32{0xab}}}},
       "040c"
       "03"
       "022f66"
       "0141"
       "01"
       "ab" +
           std::string(62, '0')},
      {"screen of monitor 2", C{C::Screen{false, 2}},
       "040b"
       "00"
       "0102"},
      {"logs", C{C::Logs{300}},
       "040d"
       "ac02"},
      {"run", C{C::Run{"a", "b"}},
       "040a"
       "0161"
       "01"
       "0162"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_wire_form(request(c.command), c.hex);
  }
}

TEST(AgentMessages, DecodesRepliesFromTheirBytes) {
  struct Case {
    std::string_view name;
    std::string_view hex;
    AgentReply want;
  };
  const Case cases[] = {
      {"an error with the last code",
       "09"
       "0e"
       "0161",
       R{ErrorBody{AgentErrorCode::Changed, "a"}}},
      {"exec result with a negative exit code",
       "01"
       "0101"
       "00"
       "0178"
       "00"
       "01"
       "00"
       "e807",
       R{ExecResult{-1, false, {0x78}, {}, true, false, 1000}}},
      {"terminal started",
       "02"
       "0162"
       "0a0b0c0d0e0f10111213141516171819"
       "1a",
       R{R::ShellStarted{"b",
                         {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                          0x16, 0x17, 0x18, 0x19},
                         0x1a}}},
      {"info without run-as report or adapter",
       "00"
       "0168"
       "016f"
       "0161"
       "0176"
       "04"
       "00"
       "00",
       R{AgentInfo{"h", "o", "a", "v", 4, std::nullopt, std::nullopt}}},
      {"info with an adapter",
       "00"
       "00"
       "00"
       "00"
       "00"
       "04"
       "00"
       "01"
       "0165"
       "02",
       R{AgentInfo{"", "", "", "", 4, std::nullopt, Adapter{"e", AdapterKind::Quorvel}}}},
      {"a listing of one symbolic link",
       "05"
       "012f"
       "01"
       "016c"
       "02"
       "07"
       "00"
       "00",
       R{DirListing{"/", {DirEntry{"l", FileKind::Symlink, 7, std::nullopt}}, false}}},
      {"logs cleared",
       "0f"
       "01"
       "0161"
       "00",
       R{R::LogsCleared{{"a"}, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_wire_form(c.want, c.hex);
  }
}

TEST(AgentMessages, InfoTravelsAsASixByteFrame) {
  asio::io_context io;
  testing::ScriptedStream out(io.get_executor());
  auto sent = testing::run_to_end(io, send_typed_message(out, request(C{C::Info{}})));
  ASSERT_TRUE(sent) << sent.error().chain_text();
  EXPECT_EQ(out.written(), hex("00000002 0400"));

  testing::ScriptedStream in(io.get_executor(), hex("00000002 0400"));
  auto got = testing::run_to_end(io, receive_typed_message<AgentRequest>(in));
  ASSERT_TRUE(got) << got.error().chain_text();
  EXPECT_TRUE(*got == request(C{C::Info{}}));
}

TEST(AgentMessages, RefusesBodiesThatDoNotDecode) {
  struct Case {
    std::string_view name;
    std::string_view hex;
    bool is_request;
  };
  const Case cases[] = {
      {"a command index above 15", "0410", true},
      {"a bool byte of 2",
       "0409"
       "0102",
       true},
      {"a path that is not UTF-8",
       "0404"
       "01ff",
       true},
      {"a session id cut short",
       "0403"
       "0102",
       true},
      {"an administrator request index above 4",
       "0408"
       "00"
       "05",
       true},
      {"a change index above 3",
       "040c"
       "04",
       true},
      {"an empty body", "", true},
      {"an answer index of 16", "10", false},
      {"an error code above 14",
       "09"
       "0f"
       "00",
       false},
      {"a file kind above 3",
       "04"
       "00"
       "04"
       "00"
       "00"
       "00",
       false},
      {"an adapter kind above 2",
       "00"
       "00"
       "00"
       "00"
       "00"
       "04"
       "00"
       "01"
       "00"
       "03",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Bytes body = hex(c.hex);
    if (c.is_request) {
      auto got = decode<AgentRequest>(body);
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(base::ErrorKind::InvalidData));
    } else {
      auto got = decode<AgentReply>(body);
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(base::ErrorKind::InvalidData));
    }
  }
}

TEST(AgentMessages, EveryCutOfAFullRequestFailsToDecode) {
  // Nothing in a request is optional at its end, so any early end is an error.
  for (const auto& command : every_command()) {
    const base::Bytes body = encode(request(command)).value();
    SCOPED_TRACE(base::to_hex(body));
    testing::expect_every_prefix_fails<AgentRequest>(body);
  }
}

TEST(AgentMessages, NestedAccountsAreReadOnlyToABoundedDepth) {
  auto nested = [](unsigned levels) {
    base::Bytes body{0x04};
    for (unsigned i = 0; i < levels; ++i) {
      body.insert(body.end(), {0x0f, 0x01, 0x61});
    }
    body.push_back(0x00);
    return body;
  };
  auto deepest = decode<AgentRequest>(nested(MAX_BOXED_DEPTH));
  ASSERT_TRUE(deepest) << deepest.error().chain_text();
  EXPECT_EQ(encode(*deepest).value(), nested(MAX_BOXED_DEPTH));

  auto too_deep = decode<AgentRequest>(nested(MAX_BOXED_DEPTH + 1));
  ASSERT_FALSE(too_deep);
  EXPECT_THAT(too_deep.error().chain_text(), HasSubstr("nests more than 8 levels deep"));

  // A frame full of nested accounts stops at the limit rather than recursing per three bytes.
  EXPECT_FALSE(decode<AgentRequest>(nested(1'000'000)));
  // A failed decode leaves no depth behind for the next one on this thread.
  EXPECT_TRUE(decode<AgentRequest>(nested(MAX_BOXED_DEPTH)));
}

TEST(AgentMessages, RequiredPermissionFollowsTheCommand) {
  struct Case {
    std::string_view name;
    AgentCommand command;
    std::optional<Permission> want;
  };
  const Case cases[] = {
      {"info", C{C::Info{}}, std::nullopt},
      {"exec", C{C::Exec{}}, Permission::Exec},
      {"shell", C{C::Shell{}}, Permission::Shell},
      {"attach", C{C::ShellAttach{}}, Permission::Shell},
      {"stat", C{C::Stat{}}, Permission::Read},
      {"list", C{C::List{}}, Permission::Read},
      {"download", C{C::Download{}}, Permission::Read},
      {"upload", C{C::Upload{}}, Permission::Write},
      {"admin stat", C{C::Admin{"", {AdminFileRequest::Stat{}}}}, Permission::Read},
      {"admin list", C{C::Admin{"", {AdminFileRequest::List{}}}}, Permission::Read},
      {"admin download", C{C::Admin{"", {AdminFileRequest::Download{}}}}, Permission::Read},
      {"admin upload", C{C::Admin{"", {AdminFileRequest::Upload{}}}}, Permission::Write},
      {"admin change", C{C::Admin{"", {ChangeRequest{}}}}, Permission::Write},
      {"keep awake, only asking", C{C::KeepAwake{}}, std::nullopt},
      {"keep awake off", C{C::KeepAwake{false}}, Permission::Exec},
      {"run", C{C::Run{}}, Permission::Exec},
      {"screen", C{C::Screen{}}, Permission::Screen},
      {"change", C{ChangeRequest{}}, Permission::Write},
      {"logs", C{C::Logs{}}, Permission::Read},
      {"clear logs", C{C::ClearLogs{}}, Permission::Write},
      {"as an account around info", as_account("a", C{C::Info{}}), Permission::Exec},
      {"as an account around a terminal", as_account("a", C{C::Shell{}}), Permission::Exec},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(required_permission(c.command), c.want);
  }
}

TEST(AgentMessages, AnAgentRefusalBecomesAnErrorThatKeepsItsCode) {
  const ErrorBody busy{AgentErrorCode::Busy, "the machine is busy"};
  const base::Error error = busy.to_error();
  EXPECT_EQ(error.chain_text(), "the machine is busy");
  EXPECT_EQ(error.kind(), base::ErrorKind::Busy);
  ASSERT_NE(error.reason<ErrorBody>(), nullptr);
  EXPECT_EQ(*error.reason<ErrorBody>(), busy);
}

} // namespace
} // namespace quorvel::proto
