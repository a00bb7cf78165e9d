#pragma once
// What pages, the tray and the pipe ask of the App. Pages never switch pages, open views or run
// session steps while they draw: they append a command, and the App carries the queue out
// before the next frame is drawn and again right after the pages are drawn.

#include "quorvel/desktop/app_state/page.h"

#include "quorvel/crypto/endpoint_id.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::desktop {

namespace command {
struct ShowPage {
  Page page = Page::Machines;
  friend bool operator==(const ShowPage&, const ShowPage&) = default;
};
struct ShowNetworkTab {
  NetworkTab tab = NetworkTab::ThisComputer;
  friend bool operator==(const ShowNetworkTab&, const ShowNetworkTab&) = default;
};
struct OpenTerminal {
  std::string title;
  // None: the account that the machine chooses.
  std::optional<std::string> run_as;
  crypto::EndpointId machine;
  friend bool operator==(const OpenTerminal&, const OpenTerminal&) = default;
};
struct OpenScreen {
  std::string title;
  crypto::EndpointId machine;
  friend bool operator==(const OpenScreen&, const OpenScreen&) = default;
};
struct OpenFiles {
  std::string title;
  crypto::EndpointId machine;
  friend bool operator==(const OpenFiles&, const OpenFiles&) = default;
};
struct AddPortFor {
  crypto::EndpointId machine;
  friend bool operator==(const AddPortFor&, const AddPortFor&) = default;
};
struct ShowActivityFrom {
  std::string device;
  friend bool operator==(const ShowActivityFrom&, const ShowActivityFrom&) = default;
};
struct ShowActivityWithPeer {
  std::string device;
  friend bool operator==(const ShowActivityWithPeer&, const ShowActivityWithPeer&) = default;
};
// The logs of a machine, or the records of a client device, on the page that shows them; only
// an admin's device acts on them.
struct ShowMachineLogs {
  std::string device;
  friend bool operator==(const ShowMachineLogs&, const ShowMachineLogs&) = default;
};
struct ShowDeviceLogs {
  std::string device;
  friend bool operator==(const ShowDeviceLogs&, const ShowDeviceLogs&) = default;
};
struct JoinWithTicket {
  // As the person typed or pasted it.
  std::string text;
  friend bool operator==(const JoinWithTicket&, const JoinWithTicket&) = default;
};
struct EmailSignIn {
  // Trimmed by the sender.
  std::string email;
  friend bool operator==(const EmailSignIn&, const EmailSignIn&) = default;
};
struct EmailCode {
  std::string code;
  friend bool operator==(const EmailCode&, const EmailCode&) = default;
};
struct StartOver {
  friend bool operator==(const StartOver&, const StartOver&) = default;
};
struct AddMachine {
  friend bool operator==(const AddMachine&, const AddMachine&) = default;
};
struct AdminsLost {
  friend bool operator==(const AdminsLost&, const AdminsLost&) = default;
};
struct LeaveNetwork {
  friend bool operator==(const LeaveNetwork&, const LeaveNetwork&) = default;
};
struct Quit {
  friend bool operator==(const Quit&, const Quit&) = default;
};
// The Who decides tab with a first recovery code to write down.
struct MakeRecoveryCode {
  friend bool operator==(const MakeRecoveryCode&, const MakeRecoveryCode&) = default;
};
} // namespace command

// The kinds in the order the rest of the system numbers them (0 ShowPage .. 17 Quit, then 18
// MakeRecoveryCode).
using AppCommand =
    std::variant<command::ShowPage, command::ShowNetworkTab, command::OpenTerminal,
                 command::OpenScreen, command::OpenFiles, command::AddPortFor,
                 command::ShowActivityFrom, command::ShowActivityWithPeer, command::ShowMachineLogs,
                 command::ShowDeviceLogs, command::JoinWithTicket, command::EmailSignIn,
                 command::EmailCode, command::StartOver, command::AddMachine, command::AdminsLost,
                 command::LeaveNetwork, command::Quit, command::MakeRecoveryCode>;

using AppCommands = std::vector<AppCommand>;

} // namespace quorvel::desktop
