#pragma once
// The Names tab of the Network page: the network's DNS settings in six cards, changed one step
// at a time. Each frame, in this order: the loader is polled (again after 20 s, after a frame in
// which the tab was not drawn, on a change of connection or node, and after a success); the
// running change's outcome is taken (new settings replace the shown ones, close the dialog and
// toast in green; a failure goes into the open dialog's error line, else a red toast); the load
// notice; the cards over a copy of the loaded settings; the one dialog.
//
//     frame:  show_names_tab(tab, context)
//
// Every change starts from the newest settings, read again when it runs: the tab's copy only
// decides what it offers and what the add form tries before anything is sent.

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/app_state/toasts.h"
#include "quorvel/desktop/https_section/https_section.h"
#include "quorvel/desktop/loaders/loader.h"
#include "quorvel/desktop/names/names_form.h"

#include "quorvel/mesh/dns/client/dns_client.h"
#include "quorvel/mesh/dns/dns_change.h"

#include "quorvel/proto/dns_messages.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quorvel::desktop {

inline constexpr std::string_view THE_DNS_SETTINGS = "the DNS settings";
inline constexpr std::string_view DNS_SAVED = "Saved. Computers hear about it right away";
// How long each question of the tab's load and changes may take.
inline constexpr std::chrono::seconds NAMES_TAB_LIMIT{20};

// A removal waiting for its "Remove".
struct DnsConfirm {
  std::string title;
  mesh::DnsChange change;
  std::string_view text;
};
using NamesDialog = std::variant<NamesForm, DnsConfirm>;

// A server typed by name: its text without the address, and the domain it answers for.
struct ServerLookup {
  std::string server;
  std::optional<std::string> domain;
  friend bool operator==(const ServerLookup&, const ServerLookup&) = default;
};

// What the tab's changes run: this device's asker in, the saved state out.
using DnsChangeRun =
    std::function<boost::asio::awaitable<base::Result<proto::DnsState>>(mesh::RulesAsker asker)>;

// The running change and the cell its outcome lands in: the saved state or the failure's text.
struct RunningDnsChange {
  std::shared_ptr<LoaderSlot<proto::DnsState>> outcome;
  ActionTask task;
};

struct NamesTab {
  NamesTab();
  // What the loader's fetch asks with: the context's, set before each poll.
  std::shared_ptr<std::optional<RulesAskerMaker>> asker;
  Loader<proto::DnsState> loader;
  std::optional<std::string> form_error;
  std::optional<NamesDialog> dialog;
  // The tab is busy while it holds one.
  std::optional<RunningDnsChange> change;
  // The HTTPS card between the names and the servers, with its own load and changes.
  HttpsSectionState https;
};

// The tab's frame, at `now` on the loader's clock and `now_ms` since 1970.
void show_names_tab(NamesTab& tab, PageContext& context);
void show_names_tab_at(NamesTab& tab, PageContext& context,
                       std::chrono::steady_clock::time_point now, std::uint64_t now_ms);

// The parts of the frame and of its dialogs.
//
// Takes the running change's outcome once, when it has ended.
void take_names_outcome(NamesTab& tab, Toasts& toasts);
// Opens `dialog` in place of the one open, the error line cleared.
void open_names_dialog(NamesTab& tab, NamesDialog dialog);
// The form of `kind`, empty, its choices at the first option.
NamesForm empty_names_form(NamesFormKind kind);
// Starts `run` as the tab's change, aborting the one that runs. Without a control plane nothing
// starts and CONTROL_PLANE_NOT_KNOWN_YET is said: in the open dialog, else as a red toast.
void start_names_run(NamesTab& tab, PageContext& context, DnsChangeRun run);
// `start_names_run` with the change applied to the newest settings.
void start_dns_change(NamesTab& tab, PageContext& context, mesh::DnsChange change,
                      std::uint64_t now_ms);

// The run of a server typed by name: looked up on this computer within 5 s, then added as a
// change.
DnsChangeRun server_lookup_run(ServerLookup lookup);

// What the add form's confirmation hands back: a change, a server to look up first, or the
// line the form shows.
using AddFormOutcome = std::variant<mesh::DnsChange, ServerLookup, std::string>;
// In this order: a server typed by name is handed on to be looked up; else the form is read as
// a change; else the change is tried on a copy of `loaded` (when loaded), whose refusal is the
// outcome. `label` is the domain label, `network` the network's name.
AddFormOutcome confirm_add_form(const NamesForm& form, const proto::DnsSettings* loaded,
                                std::string_view label, std::string_view network,
                                std::uint64_t now_ms);

// The domain label of the shown settings: their own, else the network's name made into one.
std::string shown_domain_label(const proto::DnsSettings& settings,
                               const std::optional<std::string>& network_name);
// "1 day" or "N days" for an earlier domain that works until `until_ms`; none once it ended.
std::optional<std::string> old_domain_days_left(std::uint64_t until_ms, std::uint64_t now_ms);
// The note under the new domain's field: the example name under the typed label.
std::string new_domain_note(std::string_view typed, std::string_view current_label);

// The tab's two routines on the runtime: the loader's fetch, and one change applied to the
// newest settings, checked and handed in.
boost::asio::awaitable<base::Result<proto::DnsState>> load_dns_state(mesh::RulesAsker asker);
boost::asio::awaitable<base::Result<proto::DnsState>>
run_dns_change(mesh::RulesAsker asker, mesh::DnsChange change, std::uint64_t now_ms);

} // namespace quorvel::desktop
