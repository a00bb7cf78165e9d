/*
 * Checks the sentence that describe_activity_event writes for an audit event, and how
 * short_session cuts a session id. One table pairs an event of each kind with its exact text, and
 * a loop compares the two. Kinds with optional parts, such as a working folder, a resume offset or
 * a device name, appear both with and without them. The second test pins the cut on its own,
 * because shell sentences print the id in brackets in that shortened form.
 */
#include "quorvel/proto/audit_event_text.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::proto {
namespace {

// With no text the outcome carries an empty detail, which the sentences show as "ok"; a given text
// replaces that word, as in "exit 0" or "3 entries".
Outcome ok_outcome(std::string text = {}) {
  return Outcome{Outcome::Ok{std::move(text)}};
}
using E = AuditEvent;

TEST(AuditEventText, WritesEachKindAsOneLine) {
  // The parse result is dereferenced unchecked, so the literal must stay a valid address with a
  // port. Both subnet rows share it.
  const auto to = *base::SocketAddress::parse("10.0.0.5:53");
  struct Case {
    AuditEvent event;
    std::string_view want;
  };
  // Some rows pin edge cases. An exec with no arguments keeps both spaces around the empty
  // command, hence "exec  -> ok". An empty argument still shows as ''. A download at offset 0
  // leaves out the "resumed at" part, while 4096 prints it. Screen session "s" is shorter than
  // eight bytes and so prints whole.
  const Case cases[] = {
      {E{E::Rejected{}}, "connection rejected: device not allowed here"},
      {E{E::Denied{Permission::Screen, "screen start"}},
       "denied screen start: needs screen permission"},
      {E{E::Exec{{"ls", "-l", "my file"}, std::nullopt, ok_outcome("exit 0")}},
       "exec ls -l 'my file' -> exit 0"},
      {E{E::Exec{{}, std::nullopt, ok_outcome()}}, "exec  -> ok"},
      {E{E::Exec{{"sh", ""}, "/tmp", {Outcome::Refused{"no"}}}},
       "exec sh '' (in /tmp) -> refused: no"},
      {E{E::ShellStart{"0123456789abcdef", "bash", {Outcome::Failed{"pty"}}}},
       "shell started: bash [01234567] -> failed: pty"},
      {E{E::ShellAttach{"abc"}}, "shell resumed [abc]"},
      {E{E::ShellEnd{"0123456\xc3\xa9", "exit"}}, "shell ended [0123456\xc3\xa9]: exit"},
      {E{E::Stat{"/etc", ok_outcome()}}, "stat /etc -> ok"},
      {E{E::List{"/", ok_outcome("3 entries")}}, "list / -> 3 entries"},
      {E{E::Download{"C:\\x.bin", 0, ok_outcome()}}, "download C:\\x.bin -> ok"},
      {E{E::Download{"C:\\x.bin", 4096, ok_outcome()}},
       "download C:\\x.bin (resumed at 4096) -> ok"},
      {E{E::Upload{"/u", 10, ok_outcome()}}, "upload /u (10 bytes) -> ok"},
      {E{E::Revoked{2}}, "access revoked; 2 shell(s) stopped"},
      {E{E::Control{"joined the network"}}, "joined the network"},
      {E{E::RejectedMore{5, 2}}, "5 more connection(s) rejected from 2 device(s) not allowed here"},
      {E{E::ScreenStart{"s", true, ok_outcome()}}, "screen viewed [s] -> ok"},
      {E{E::ScreenStart{"s", false, ok_outcome()}}, "screen controlled [s] -> ok"},
      {E{E::ScreenEnd{"s", "closed"}}, "screen ended [s]: closed"},
      {E{E::PortOpen{8080, ok_outcome()}}, "port 8080 opened -> ok"},
      {E{E::PortClose{22, 1, 2, 3, "done"}},
       "port 22 closed: done; 1 connection(s), 2 bytes in, 3 bytes out"},
      {E{E::NetworkUse{53, true, ok_outcome()}}, "udp port 53 used over the private network -> ok"},
      {E{E::NetworkEnd{1, 2, 3, "left"}},
       "private network left: left; 1 conversation(s), 2 bytes in, 3 bytes out"},
      {E{E::SubnetUse{to, false, ok_outcome()}}, "tcp 10.0.0.5:53 used through this machine -> ok"},
      {E{E::SubnetEnd{to, true, 1, 2, 3}},
       "udp 10.0.0.5:53 no longer used: 1 conversation(s), 2 bytes in, 3 bytes out"},
      {E{E::DeviceOpen{"/dev/ttyS0", ok_outcome()}}, "serial port /dev/ttyS0 opened -> ok"},
      {E{E::DeviceClose{"/dev/ttyS0", 1, 2, "closed"}},
       "serial port /dev/ttyS0 closed: closed, 1 bytes in, 2 bytes out"},
      {E{E::ExitUse{ok_outcome()}}, "left through this machine to the internet -> ok"},
      {E{E::ExitEnd{1, 2, 3}},
       "no longer leaves through this machine: 1 conversation(s), 2 bytes in, 3 bytes out"},
      {E{E::UsbImport{"1-1", "FTDI serial", ok_outcome()}},
       "usb device 1-1 (FTDI serial) taken over -> ok"},
      {E{E::UsbImport{"1-1", "", ok_outcome()}}, "usb device 1-1 taken over -> ok"},
      {E{E::UsbRelease{"1-1", 1, 2, "gone"}},
       "usb device 1-1 given back: gone, 1 bytes in, 2 bytes out"},
      {E{E::RunAsPassword{"svc", ok_outcome()}}, "password for running as svc -> ok"},
  };
  for (const Case& c : cases) {
    // The trace prints the wanted sentence, which tells a failing row from its neighbours in the
    // loop.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(describe_activity_event(c.event), c.want);
  }
}

TEST(AuditEventText, ShortensSessionsOnlyAtACharacterBoundary) {
  // Sixteen bytes are cut to the first eight; an id of three bytes has nothing to cut and comes
  // back unchanged.
  EXPECT_EQ(short_session("0123456789abcdef"), "01234567");
  EXPECT_EQ(short_session("abc"), "abc");
  // Byte 8 lies inside "é": the id shows whole.
  EXPECT_EQ(short_session("0123456\xc3\xa9x"), "0123456\xc3\xa9x");
}

} // namespace
} // namespace quorvel::proto
