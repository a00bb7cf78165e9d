#include "quorvel/proto/audit_event_text.h"

#include "quorvel/proto/audit_text.h"
#include "quorvel/proto/permissions.h"

#include <fmt/format.h>

namespace quorvel::proto {
namespace {

std::string_view protocol_word(bool udp) {
  return udp ? "udp" : "tcp";
}

struct EventText {
  std::string operator()(const AuditEvent::Rejected&) const {
    return "connection rejected: device not allowed here";
  }
  std::string operator()(const AuditEvent::Denied& e) const {
    return fmt::format("denied {}: needs {} permission", e.request, to_string(e.needed));
  }
  std::string operator()(const AuditEvent::Exec& e) const {
    // "exec " even before no arguments, so that an empty command still shows its place.
    std::string text = "exec ";
    text += join_shell_quoted_args(e.argv);
    if (e.cwd) {
      fmt::format_to(std::back_inserter(text), " (in {})", *e.cwd);
    }
    fmt::format_to(std::back_inserter(text), " -> {}", format_outcome(e.outcome));
    return text;
  }
  std::string operator()(const AuditEvent::ShellStart& e) const {
    return fmt::format("shell started: {} [{}] -> {}", e.program, short_session(e.session),
                       format_outcome(e.outcome));
  }
  std::string operator()(const AuditEvent::ShellAttach& e) const {
    return fmt::format("shell resumed [{}]", short_session(e.session));
  }
  std::string operator()(const AuditEvent::ShellEnd& e) const {
    return fmt::format("shell ended [{}]: {}", short_session(e.session), e.reason);
  }
  std::string operator()(const AuditEvent::Stat& e) const {
    return fmt::format("stat {} -> {}", e.path, format_outcome(e.outcome));
  }
  std::string operator()(const AuditEvent::List& e) const {
    return fmt::format("list {} -> {}", e.path, format_outcome(e.outcome));
  }
  std::string operator()(const AuditEvent::Download& e) const {
    std::string text = fmt::format("download {}", e.path);
    if (e.offset != 0) {
      fmt::format_to(std::back_inserter(text), " (resumed at {})", e.offset);
    }
    fmt::format_to(std::back_inserter(text), " -> {}", format_outcome(e.outcome));
    return text;
  }
  std::string operator()(const AuditEvent::Upload& e) const {
    return fmt::format("upload {} ({} bytes) -> {}", e.path, e.size, format_outcome(e.outcome));
  }
  std::string operator()(const AuditEvent::Revoked& e) const {
    return fmt::format("access revoked; {} shell(s) stopped", e.shells_stopped);
  }
  std::string operator()(const AuditEvent::Control& e) const { return e.action; }
  std::string operator()(const AuditEvent::RejectedMore& e) const {
    return fmt::format("{} more connection(s) rejected from {} device(s) not allowed here",
                       e.connections, e.devices);
  }
  std::string operator()(const AuditEvent::ScreenStart& e) const {
    return fmt::format("{} [{}] -> {}", e.view_only ? "screen viewed" : "screen controlled",
                       short_session(e.session), format_outcome(e.outcome));
  }
  std::string operator()(const AuditEvent::ScreenEnd& e) const {
    return fmt::format("screen ended [{}]: {}", short_session(e.session), e.reason);
  }
  std::string operator()(const AuditEvent::PortOpen& e) const {
    return fmt::format("port {} opened -> {}", e.port, format_outcome(e.outcome));
  }
  std::string operator()(const AuditEvent::PortClose& e) const {
    return fmt::format("port {} closed: {}; {} connection(s), {} bytes in, {} bytes out", e.port,
                       e.reason, e.connections, e.received, e.sent);
  }
  std::string operator()(const AuditEvent::NetworkUse& e) const {
    return fmt::format("{} port {} used over the private network -> {}", protocol_word(e.udp),
                       e.port, format_outcome(e.outcome));
  }
  std::string operator()(const AuditEvent::NetworkEnd& e) const {
    return fmt::format("private network left: {}; {} conversation(s), {} bytes in, {} bytes out",
                       e.reason, e.conversations, e.received, e.sent);
  }
  std::string operator()(const AuditEvent::SubnetUse& e) const {
    return fmt::format("{} {} used through this machine -> {}", protocol_word(e.udp),
                       e.to.to_string(), format_outcome(e.outcome));
  }
  std::string operator()(const AuditEvent::SubnetEnd& e) const {
    return fmt::format("{} {} no longer used: {} conversation(s), {} bytes in, {} bytes out",
                       protocol_word(e.udp), e.to.to_string(), e.conversations, e.received, e.sent);
  }
  std::string operator()(const AuditEvent::DeviceOpen& e) const {
    return fmt::format("serial port {} opened -> {}", e.port, format_outcome(e.outcome));
  }
  std::string operator()(const AuditEvent::DeviceClose& e) const {
    return fmt::format("serial port {} closed: {}, {} bytes in, {} bytes out", e.port, e.reason,
                       e.received, e.sent);
  }
  std::string operator()(const AuditEvent::ExitUse& e) const {
    return fmt::format("left through this machine to the internet -> {}",
                       format_outcome(e.outcome));
  }
  std::string operator()(const AuditEvent::ExitEnd& e) const {
    return fmt::format(
        "no longer leaves through this machine: {} conversation(s), {} bytes in, {} bytes out",
        e.conversations, e.received, e.sent);
  }
  std::string operator()(const AuditEvent::UsbImport& e) const {
    if (e.device.empty()) {
      return fmt::format("usb device {} taken over -> {}", e.busid, format_outcome(e.outcome));
    }
    return fmt::format("usb device {} ({}) taken over -> {}", e.busid, e.device,
                       format_outcome(e.outcome));
  }
  std::string operator()(const AuditEvent::UsbRelease& e) const {
    return fmt::format("usb device {} given back: {}, {} bytes in, {} bytes out", e.busid, e.reason,
                       e.received, e.sent);
  }
  std::string operator()(const AuditEvent::RunAsPassword& e) const {
    return fmt::format("password for running as {} -> {}", e.account, format_outcome(e.outcome));
  }
};

} // namespace

std::string_view short_session(std::string_view session) {
  constexpr std::size_t SHORT = 8;
  if (session.size() > SHORT && (static_cast<unsigned char>(session[SHORT]) & 0xC0) != 0x80) {
    return session.substr(0, SHORT);
  }
  return session;
}

std::string describe_activity_event(const AuditEvent& event) {
  return std::visit(EventText{}, event.value);
}

} // namespace quorvel::proto
