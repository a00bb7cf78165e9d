/*
 * Loads and changes the network's DNS settings in the background and hands the results back to the
 * frame loop. start_names_run starts a coroutine that makes a RulesAsker, runs the change and
 * leaves a new DnsState or an error text in a shared slot; take_names_outcome, called once a
 * frame, empties that slot and updates loader, dialog and toasts. confirm_add_form comes before
 * this and decides whether a form becomes a change, a server to look up or an error text. A tab
 * has at most one change under way: starting another aborts the one before.
 */
#include "quorvel/desktop/names_tab/names_tab.h"

#include "quorvel/desktop/kit/dialog_pieces.h"
#include "quorvel/desktop/kit/sentences.h"

#include "quorvel/proto/dns_label.h"
#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/private_tld.h"

#include "quorvel/base/ip_address.h"
#include "quorvel/base/utf8_text.h"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

namespace quorvel::desktop {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t DAY_MS = 86'400'000;

// `maker` is taken by value, so the coroutine keeps its own copy while it waits, whatever later
// frames put into the tab's cell.
asio::awaitable<base::Result<proto::DnsState>>
fetch_dns_state(std::optional<RulesAskerMaker> maker) {
  if (!maker) {
    co_return base::Error(std::string(kit::CONTROL_PLANE_NOT_KNOWN_YET), base::ErrorKind::NotFound);
  }
  auto making = (*maker)();
  base::Result<mesh::RulesAsker> asker = co_await std::move(making);
  if (!asker) {
    co_return std::move(asker.error());
  }
  auto loading = load_dns_state(std::move(*asker));
  co_return co_await std::move(loading);
}

// The change's whole run: the asker made, the change run, its outcome left in `outcome`.
asio::awaitable<base::Result<void>>
run_names_change(RulesAskerMaker maker, DnsChangeRun run,
                 std::shared_ptr<LoaderSlot<proto::DnsState>> outcome) {
  auto making = maker();
  base::Result<mesh::RulesAsker> asker = co_await std::move(making);
  if (!asker) {
    // The failure is stored as text and the coroutine still returns ok. The slot is where
    // take_names_outcome looks; an error that was returned without being stored would leave
    // tab.change set and the tab busy.
    outcome->store(asker.error().chain_text());
    co_return base::ok();
  }
  auto running = run(std::move(*asker));
  base::Result<proto::DnsState> saved = co_await std::move(running);
  if (saved) {
    outcome->store(std::move(*saved));
  } else {
    outcome->store(saved.error().chain_text());
  }
  co_return base::ok();
}

asio::awaitable<base::Result<proto::DnsState>> add_server_by_name(mesh::RulesAsker asker,
                                                                  ServerLookup lookup) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto adding =
      mesh::add_dns_server_from_text(std::move(lookup.server), std::move(lookup.domain),
                                     std::move(asker), mesh::system_host_lookup(executor));
  co_return co_await std::move(adding);
}

// Dropping tab.change also lets go of the outcome slot, so anything the aborted run still stores
// is read by nobody and cannot reach the tab.
void abort_running(NamesTab& tab) {
  if (tab.change) {
    tab.change->task.abort();
    tab.change.reset();
  }
}

bool is_ip_address(const std::string& text) {
  return base::IpAddress::parse(text).has_value();
}

// The server of a form that names its server by a host name, to be looked up on this computer:
// a plain or TLS server whose address is a name (TLS without another certificate name), an
// HTTPS server without an address.
std::optional<ServerLookup> server_lookup_from_form(const NamesForm& form) {
  std::optional<std::pair<std::string, std::optional<std::string>>> text =
      server_text_without_address(form);
  if (!text) {
    return std::nullopt;
  }
  const std::string address(base::trim_white_space(form.address));
  const bool https = form.server_kind == static_cast<std::uint8_t>(ServerKind::Https);
  if (https ? base::trim_white_space(form.host).empty() : is_ip_address(address)) {
    return std::nullopt;
  }
  // A domain left blank is the form's to say.
  if (text->second && text->second->empty()) {
    return std::nullopt;
  }
  return ServerLookup{std::move(text->first), std::move(text->second)};
}

} // namespace

// The loader's lambda shares the cell with the tab and reads it when it is called, so the tab can
// renew the maker each frame without building a new loader. `asker` has to stay declared before
// `loader`: members are built in that order, and the lambda copies it.
NamesTab::NamesTab()
    : asker(std::make_shared<std::optional<RulesAskerMaker>>()),
      loader([cell = asker](std::shared_ptr<NodeSlot>, crypto::EndpointId) {
        return fetch_dns_state(*cell);
      }) {}

void take_names_outcome(NamesTab& tab, Toasts& toasts) {
  if (!tab.change) {
    return;
  }
  std::optional<LoaderSlot<proto::DnsState>::Result> outcome = tab.change->outcome->take();
  if (!outcome) {
    return;
  }
  // The outcome is already moved out, so the slot can go. The tab stops being busy here, also
  // after a failure, and the change can be tried again.
  tab.change.reset();
  if (auto* saved = std::get_if<proto::DnsState>(&*outcome)) {
    // The saved state shows at once; marking the loader due asks for a fresh read on top of it.
    tab.loader.set_value(std::move(*saved));
    tab.loader.mark_due();
    tab.dialog.reset();
    tab.form_error.reset();
    toasts.push_success(std::string(DNS_SAVED));
    return;
  }
  std::string& text = std::get<std::string>(*outcome);
  // With a dialog open the error goes there and the typed text is kept. It is stored as it came,
  // since dialog_error makes the sentence when drawing.
  if (tab.dialog) {
    tab.form_error = std::move(text);
  } else {
    toasts.push_failure(kit::make_sentence(text));
  }
}

void open_names_dialog(NamesTab& tab, NamesDialog dialog) {
  tab.form_error.reset();
  tab.dialog = std::move(dialog);
}

NamesForm empty_names_form(NamesFormKind kind) {
  NamesForm form;
  form.kind = static_cast<std::uint8_t>(kind);
  return form;
}

void start_names_run(NamesTab& tab, PageContext& context, DnsChangeRun run) {
  AppState& state = context.state;
  // Checked before abort_running, so a start that is refused leaves a running change alone.
  if (!context.rules_asker || !state.session.control_id) {
    if (tab.dialog) {
      tab.form_error = std::string(kit::CONTROL_PLANE_NOT_KNOWN_YET);
    } else {
      state.toasts.push_failure(kit::make_sentence(kit::CONTROL_PLANE_NOT_KNOWN_YET));
    }
    return;
  }
  abort_running(tab);
  auto outcome = std::make_shared<LoaderSlot<proto::DnsState>>();
  StartedAction started =
      start_action(state.runtime, run_names_change(*context.rules_asker, std::move(run), outcome),
                   state.repaint);
  tab.change = RunningDnsChange{std::move(outcome), std::move(started.task)};
}

void start_dns_change(NamesTab& tab, PageContext& context, mesh::DnsChange change,
                      std::uint64_t now_ms) {
  // The lambda owns its copy of the change, because it can run after this call has returned.
  start_names_run(tab, context, [change = std::move(change), now_ms](mesh::RulesAsker asker) {
    return run_dns_change(std::move(asker), change, now_ms);
  });
}

// A server given by name is caught first, since names_form_to_edit refuses HTTPS without an
// address and TLS without a certificate name. Any other change is tried on the loaded settings and
// the result thrown away, so a mistake shows in the dialog before a run is started. With `loaded`
// null the trial is skipped.
AddFormOutcome confirm_add_form(const NamesForm& form, const proto::DnsSettings* loaded,
                                std::string_view label, std::string_view network,
                                std::uint64_t now_ms) {
  if (std::optional<ServerLookup> lookup = server_lookup_from_form(form)) {
    return std::move(*lookup);
  }
  base::Result<mesh::DnsChange> change = names_form_to_edit(form, label, network);
  if (!change) {
    return change.error().chain_text();
  }
  if (loaded) {
    base::Result<proto::DnsSettings> tried = mesh::apply_dns_change(*loaded, *change, now_ms);
    if (!tried) {
      return tried.error().chain_text();
    }
  }
  return std::move(*change);
}

std::string shown_domain_label(const proto::DnsSettings& settings,
                               const std::optional<std::string>& network_name) {
  if (settings.domain) {
    return *settings.domain;
  }
  return proto::dns_label_of_name(network_name ? std::string_view(*network_name) : "");
}

// Rounds up, so that one remaining millisecond still counts: 86,400,000 ms left is `1 day`,
// 86,400,001 ms is `2 days`. The early return also keeps the unsigned subtraction from wrapping.
std::optional<std::string> old_domain_days_left(std::uint64_t until_ms, std::uint64_t now_ms) {
  if (until_ms <= now_ms) {
    return std::nullopt;
  }
  const std::uint64_t left = until_ms - now_ms;
  const std::uint64_t days = left / DAY_MS + (left % DAY_MS != 0 ? 1 : 0);
  if (days == 1) {
    return std::string("1 day");
  }
  return fmt::format("{} days", days);
}

std::string new_domain_note(std::string_view typed, std::string_view current_label) {
  std::string_view label = base::trim_white_space(typed);
  const std::string ending = fmt::format(".{}", proto::PRIVATE_TLD);
  // The dot goes first, or the private ending before it would not match. One dot is taken off, no
  // more. If nothing is left after both steps, a sample label fills the sentence.
  if (label.ends_with('.')) {
    label.remove_suffix(1);
  }
  if (label.ends_with(ending)) {
    label.remove_suffix(ending.size());
  }
  if (label.empty()) {
    label = "office";
  }
  return fmt::format("Devices will be called like mini.{}.{}, and your names and short names move "
                     "along. Names under {}.{} keep working for 30 days, so that scripts and "
                     "bookmarks can follow.",
                     label, proto::PRIVATE_TLD, current_label, proto::PRIVATE_TLD);
}

asio::awaitable<base::Result<proto::DnsState>> load_dns_state(mesh::RulesAsker asker) {
  auto reading = mesh::read_dns_state(std::move(asker), NAMES_TAB_LIMIT);
  co_return co_await std::move(reading);
}

// Applies the change to settings read just now, not to those on screen, so it builds on what
// others saved in the meantime. It can therefore still be refused here after confirm_add_form
// accepted it. The revision that was read with the settings goes along with the save.
asio::awaitable<base::Result<proto::DnsState>>
run_dns_change(mesh::RulesAsker asker, mesh::DnsChange change, std::uint64_t now_ms) {
  // `asker` is copied here, because the save below needs it again.
  auto reading = mesh::read_dns_state(asker, NAMES_TAB_LIMIT);
  base::Result<proto::DnsState> state = co_await std::move(reading);
  if (!state) {
    co_return std::move(state.error());
  }
  base::Result<proto::DnsSettings> changed =
      mesh::apply_dns_change(std::move(state->settings), change, now_ms);
  if (!changed) {
    co_return std::move(changed.error());
  }
  auto saving = mesh::submit_dns_settings(std::move(asker), NAMES_TAB_LIMIT, std::move(*changed),
                                          state->revision);
  co_return co_await std::move(saving);
}

DnsChangeRun server_lookup_run(ServerLookup lookup) {
  return [lookup = std::move(lookup)](mesh::RulesAsker asker) {
    return add_server_by_name(std::move(asker), lookup);
  };
}

} // namespace quorvel::desktop
