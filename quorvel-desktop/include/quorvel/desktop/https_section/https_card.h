#pragma once
// The body of the HTTPS card once its data is loaded: HTTPS on or off, the network's
// authorities and whether this computer trusts them, each machine's certificate state, and for
// an admin what the machines serve. Every control only leaves a change in the pending slot,
// which the section starts; the body keeps nothing between frames. Window thread only.

#include "quorvel/desktop/https_section/serve_form.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/loaders/https_section.h"

#include "quorvel/mesh/https/https_actions.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view HTTPS_OFF_FOR_MEMBERS = "Off: an admin turns it on here.";
inline constexpr std::string_view NO_AUTHORITY_YET =
    "No authority yet: the next admin\u2019s app that runs makes one.";
inline constexpr std::string_view AUTHORITY_LINE_FORMAT = "Authority of {}, until {}";
inline constexpr std::string_view COMPUTER_TRUSTS_THEM = "This computer trusts them";
inline constexpr std::string_view TRUSTED_WHILE_ON = "Trusted while the private network is on";
inline constexpr std::string_view SERVICE_MISSING_FOR_HTTPS =
    "The network service here does not run or needs an update";
inline constexpr std::string_view COMPUTER_DOES_NOT_TRUST = "This computer does not trust them";
inline constexpr std::string_view TRUST_ON_THIS_COMPUTER = "Trust on this computer";
inline constexpr std::string_view TRUST_HOVER =
    "Browsers and tools on this computer then take the HTTPS of the network\u2019s machines. The "
    "authorities may only vouch for names under the network\u2019s own domain, never for other "
    "sites. On macOS the system asks for your password.";
inline constexpr std::string_view STOP_TRUSTING = "Stop trusting";
inline constexpr std::string_view STALE_AUTHORITIES_FORMAT =
    "This computer still trusts {} authorities that the network removed";
inline constexpr std::string_view STALE_AUTHORITY_ONE =
    "This computer still trusts 1 authority that the network removed";
inline constexpr std::string_view REMOVE_THEM = "Remove them";
inline constexpr std::string_view SERVED_OVER_HTTPS = "Served over HTTPS";
inline constexpr std::string_view SERVED_NOTE =
    "Web apps on the network\u2019s machines, on port 443 with the machine\u2019s certificate. A "
    "machine follows what admins choose here once its administrator runs `quorveld https admins "
    "on` on it; devices reach it where a rule allows port 443 on that machine.";
inline constexpr std::string_view FRONT_LINE_FORMAT = "https://{} \u2192 {}";
inline constexpr std::string_view ITS_OWN_NAME = "its own name";
inline constexpr std::string_view HOST_LINE_FORMAT = "Host: {}";
inline constexpr std::string_view FRONT_SET_UP = "Set up";
inline constexpr std::string_view FRONT_SERVING = "Serving";
inline constexpr std::string_view FRONT_WAITS = "Waits for its administrator";
inline constexpr std::string_view FRONT_NOT_WORKING = "Not working";
inline constexpr std::string_view FRONT_NOT_SERVED_YET = "Not served yet";
inline constexpr std::string_view SET_UP_NOTHING_ANSWERS_FORMAT = "Set up, but nothing answers: {}";
inline constexpr std::string_view IT_ANSWERS = "It answers.";
inline constexpr std::string_view NOT_SAID_IT_SERVES =
    "The machine has not said that it serves it.";
inline constexpr std::string_view ADMINS_ON_COMMAND = "quorveld https admins on";
inline constexpr std::string_view STOP_FRONT = "Stop";
inline constexpr std::string_view SET_ON_THE_MACHINE = "set on the machine";
inline constexpr std::string_view NOTHING_ANSWERS = "Nothing answers";
inline constexpr std::string_view SERVE_OVER_HTTPS_BUTTON = "Serve over HTTPS\u2026";
inline constexpr std::string_view START_OVER = "Start over";
inline constexpr std::string_view START_OVER_HOVER =
    "A new authority for this device: its old certificates stop working and machines get new "
    "ones. For when a key may be lost.";
inline constexpr std::string_view HTTPS_FOR_MACHINES = "HTTPS for machines";
inline constexpr std::string_view HTTPS_FOR_MACHINES_DESCRIPTION =
    "Machines ask for certificates for their names; admins\u2019 apps sign them.";

// A date of milliseconds since 1970 as the UTC calendar date "2027-01-02".
std::string utc_calendar_date(std::uint64_t ms);

// One row of the served list.
struct HttpsFrontRow {
  std::string machine;
  // "https://{name} → {to}".
  std::string line;
  std::optional<std::string> host;
  std::string_view badge;
  kit::Colour colour;
  std::string hover;
  // Admins set it, so Stop removes it; else it was set on the machine.
  bool by_admins = false;
  // The front's name, absent for the machine's own name.
  std::optional<std::string> name;

  friend bool operator==(const HttpsFrontRow&, const HttpsFrontRow&) = default;
};

// The machine's rows: what it reports in its order, then what admins chose and it does not
// report (matched by the name served).
std::vector<HttpsFrontRow> https_front_rows(const HttpsMachineServing& machine);

// What the body is given.
struct HttpsCardView {
  const HttpsSection& data;
  bool admin = false;
  // A change of the section runs: every control is disabled.
  bool busy = false;
};

// The admin's on/off row; a click leaves the opposite value as the pending change.
void https_for_machines_switch(bool on, bool enabled, std::optional<mesh::HttpsAction>& pending);

// The body, top to bottom. "Serve over HTTPS…" opens `serve_dialog` with the first machine.
void show_https_card_content(const HttpsCardView& view, std::optional<ServeDialog>& serve_dialog,
                             std::optional<mesh::HttpsAction>& pending);

} // namespace quorvel::desktop
