/*
 * Draws the names tab with Dear ImGui and turns clicks into dialogs or background changes. Each
 * frame, show_names_tab_at polls the loader, collects the outcome of a finished change, draws the
 * cards from a copy of the settings and then the open dialog, if there is one. Rows and the cards'
 * buttons put a form or a confirmation into tab.dialog, while the switches start their change at
 * once. The cards do not edit the settings themselves: a change runs through start_names_run, and
 * they show it when the saved state has come back.
 */
#include "quorvel/desktop/names_tab/names_tab.h"

#include "quorvel/desktop/app_state/page_loaders.h"
#include "quorvel/desktop/dialogs/network_settings_dialogs.h"
#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/notices.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/picker.h"
#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/kit/settings_rows.h"
#include "quorvel/desktop/rail/page_rail.h"

#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/dns_server.h"
#include "quorvel/proto/private_tld.h"

#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <span>
#include <vector>

namespace quorvel::desktop {

namespace {

constexpr float NAMES_CARDS_WIDTH = 820;

struct FormLook {
  std::string_view title;
  std::string_view confirm;
};

FormLook form_look(NamesFormKind kind) {
  switch (kind) {
  case NamesFormKind::Record:
    return {"Add a name", "Add name"};
  case NamesFormKind::Server:
    return {"Add a DNS server", "Add server"};
  case NamesFormKind::SearchDomain:
    return {"Add an ending for short names", "Add ending"};
  case NamesFormKind::BlockList:
    return {"Add a block list", "Add list"};
  case NamesFormKind::NeverBlocked:
    return {"Add a name that is never blocked", "Add exception"};
  case NamesFormKind::NewDomain:
    return {"Rename the network\u2019s domain", "Rename"};
  }
  return {};
}

// Has to agree with kind_of in names_form.cpp: the dialog draws its fields by this one, and the
// confirm step reads them by the other. If they differed for some number, the fields on screen
// would not be the ones that are checked.
NamesFormKind form_kind(const NamesForm& form) {
  return form.kind > static_cast<std::uint8_t>(NamesFormKind::NewDomain)
             ? NamesFormKind::Record
             : static_cast<NamesFormKind>(form.kind);
}

// What one frame of the cards works with.
struct NamesFrame {
  NamesTab& tab;
  PageContext& context;
  // Refers to the copy that show_names_tab_at holds for one frame, so a dialog or a change has to
  // copy what it needs from it.
  const proto::DnsSettings& settings;
  // The bare label, such as `office`. `domain` adds the private ending to it, and `example` puts
  // `mini.` in front of that.
  std::string label;
  std::string domain;
  std::string example;
  std::uint64_t now_ms = 0;
  // True while a change is under way. The switches are disabled then, since starting another
  // change would abort it.
  bool busy = false;
};

void open_form(NamesTab& tab, NamesFormKind kind) {
  open_names_dialog(tab, empty_names_form(kind));
}

// `text` is a view, and the dialog is drawn over many later frames. The callers pass string
// literals, which last as long as the program; a string built for the row would be gone by then.
void open_confirm(NamesTab& tab, std::string title, mesh::DnsChange change, std::string_view text) {
  open_names_dialog(tab, DnsConfirm{std::move(title), std::move(change), text});
}

// The callback refers to the tab, so that the form opens in the real one and not in a copy; the
// action must not outlive the tab.
std::optional<kit::SectionAction> form_action(NamesTab& tab, std::string label,
                                              NamesFormKind kind) {
  return kit::SectionAction{std::move(label), [&tab, kind] {
                              open_form(tab, kind);
                            }};
}

void show_domain_card(NamesFrame& frame) {
  // Stays empty unless the session has the admin view, and the card then gets no Rename action.
  std::optional<kit::SectionAction> rename;
  if (is_admin_view(frame.context.state.session)) {
    rename = form_action(frame.tab, "Rename", NamesFormKind::NewDomain);
  }
  const std::string description =
      fmt::format("Every device is called by its name under it, such as {}.", frame.example);
  kit::show_section_card("The network\u2019s domain", description, rename, [&] {
    kit::show_domain_line(frame.domain);
    // Counts the rows drawn, not the entries, as expired domains are skipped. The number is both
    // the row's position and its ImGui ID, which keeps the rows apart.
    std::size_t row = 0;
    for (const proto::OldDomain& old : frame.settings.old_domains) {
      // Worked out anew each frame, so a row disappears when its time is up, without a reload.
      // With two and a half days left it says 3 days.
      const std::optional<std::string> left = old_domain_days_left(old.until_ms, frame.now_ms);
      if (!left) {
        continue;
      }
      const std::string name = fmt::format("{}.{}", old.label, proto::PRIVATE_TLD);
      ImGui::PushID(static_cast<int>(row));
      if (kit::add_page_row(row, name,
                            fmt::format("The domain before. Its names still work for {}", *left))) {
        open_confirm(frame.tab, fmt::format("Stop {} now?", name),
                     mesh::DnsChange{mesh::DnsChange::ForgetOld{old.label}},
                     "Programs and scripts that still use names under it stop finding them.");
      }
      ImGui::PopID();
      ++row;
    }
  });
}

// The last branch is the host behind a machine. Another kind of target added to the variant would
// land there too, and would not compile unless it had a `host` and a `machine`.
std::string record_description(const proto::DnsTarget& target) {
  return std::visit(
      [](const auto& to) -> std::string {
        using To = std::decay_t<decltype(to)>;
        if constexpr (std::is_same_v<To, proto::DnsTarget::Address>) {
          return to.address.to_string();
        } else if constexpr (std::is_same_v<To, proto::DnsTarget::Machine>) {
          return fmt::format("The machine {}, for those who may use it", to.name);
        } else {
          return fmt::format("{}, which {} looks up, for those whom a rule lets use it", to.host,
                             to.machine);
        }
      },
      target.value);
}

void show_names_card(NamesFrame& frame) {
  const std::string description = fmt::format(
      "Machines already have names like {}. Add more here, for a machine or for any address.",
      frame.example);
  kit::show_section_card(
      "Your names", description, form_action(frame.tab, "Add name", NamesFormKind::Record), [&] {
        const std::vector<proto::DnsRecord>& records = frame.settings.records;
        for (std::size_t i = 0; i < records.size(); ++i) {
          const proto::DnsRecord& record = records[i];
          ImGui::PushID(static_cast<int>(i));
          if (kit::add_page_row(i, record.name, record_description(record.to))) {
            // The change names the record by its name and target, not by its row. run_dns_change
            // applies it to settings read later, where the same row number could be a different
            // record.
            open_confirm(frame.tab, fmt::format("Remove {}?", record.name),
                         mesh::DnsChange{mesh::DnsChange::RemoveRecord{record.name, record.to}},
                         "Programs that use this name stop finding it.");
          }
          ImGui::PopID();
        }
      });
}

bool server_is_plain(const proto::DnsServer& server) {
  return std::holds_alternative<proto::DnsServer::Plain>(server.value);
}

// A `domain` without a value means that the server is for all names. It goes into RemoveServer
// beside the server, so that the change tells apart a server listed for all names and the same one
// listed for a domain. `index` has to be different for each server row of the card, as it is the
// row's ImGui ID.
void show_server_row(NamesFrame& frame, std::size_t index, const proto::DnsServer& server,
                     const std::optional<std::string>& domain) {
  const std::string text = proto::format_dns_server(server);
  const std::string description =
      domain ? fmt::format("Names under {}", *domain) : std::string("All names");
  const kit::Badge tag = server_is_plain(server) ? kit::Badge{"Not encrypted", kit::MUTED}
                                                 : kit::Badge{"Encrypted", kit::GREEN};
  ImGui::PushID(static_cast<int>(index));
  if (kit::add_page_row(index, text, description, tag)) {
    open_confirm(frame.tab, fmt::format("Remove {}?", text),
                 mesh::DnsChange{mesh::DnsChange::RemoveServer{server, domain}},
                 domain ? "Names under this domain are then asked of whoever answers all others."
                        : "Without any server for all names, every computer uses its own again.");
  }
  ImGui::PopID();
}

void show_server_switches(NamesFrame& frame) {
  const proto::DnsSettings& settings = frame.settings;
  // The setting is stored the other way round from the switch. While only_listed is false the
  // switch is on, and a click sends OnlyListed{true}, which turns it off.
  const bool replaces = !settings.only_listed;
  // Block lists and encryption both depend on the servers listed here being asked, so either of
  // them holds the switch in its on position.
  const bool needed = !settings.lists.empty() || settings.encrypted;
  const std::string_view description =
      replaces ? "Computers ask these servers about every name. Turn this off to keep each "
                 "computer\u2019s own servers for everything but the names of this network and "
                 "the domains above."
               : "Off: each computer keeps its own servers for names on the internet. The "
                 "servers for all names are kept here, but not asked.";
  // Turning it on takes no more than that no change is running; turning it off also takes `needed`
  // to be false. With one block list and the switch on, the row is disabled; with the switch off
  // it can be clicked, whatever else is set.
  if (kit::show_enabled_switch_row(!frame.busy && (!replaces || !needed),
                                   "Replace each computer\u2019s own DNS servers", description,
                                   replaces)
          .clicked) {
    // The switch does not move yet. It is drawn from the settings, and those change when
    // take_names_outcome puts the saved state into the loader.
    start_dns_change(frame.tab, frame.context,
                     mesh::DnsChange{mesh::DnsChange::OnlyListed{!settings.only_listed}},
                     frame.now_ms);
  }
  // In this state the servers for all names are not asked, so there is nothing for the encryption
  // switch to govern, and it is left out.
  if (!replaces) {
    return;
  }
  if (needed) {
    kit::add_muted_text("Block lists and encryption need it. Remove them first to turn it off.");
  }
  if (kit::show_enabled_switch_row(
          !frame.busy, "Require encryption",
          "Names on the internet are only asked over encrypted connections. When those servers "
          "do not answer, such names do not work until they do.",
          settings.encrypted)
          .clicked) {
    start_dns_change(frame.tab, frame.context,
                     mesh::DnsChange{mesh::DnsChange::Encrypt{!settings.encrypted}}, frame.now_ms);
  }
}

void show_servers_card(NamesFrame& frame) {
  const proto::DnsSettings& settings = frame.settings;
  const std::string_view description =
      settings.servers.empty()
          ? "Computers ask their own servers about everything else. Add one for a domain of "
            "yours, or for all names."
          : "The first one that answers is used. Names of your own network are never sent to it.";
  kit::show_section_card("DNS servers", description,
                         form_action(frame.tab, "Add server", NamesFormKind::Server), [&] {
                           // One counter runs through both loops: the servers for all names come
                           // first, and those of the domains go on from there. Starting again at 0
                           // for the domains would give two rows the same ImGui ID.
                           std::size_t row = 0;
                           for (const proto::DnsServer& server : settings.servers) {
                             show_server_row(frame, row++, server, std::nullopt);
                           }
                           for (const proto::DomainServers& entry : settings.domains) {
                             for (const proto::DnsServer& server : entry.servers) {
                               // The domain turns into a temporary optional that lives until the
                               // call returns; show_server_row copies it into the change if the
                               // row is used.
                               show_server_row(frame, row++, server, entry.domain);
                             }
                           }
                           // The switches are about the servers for all names, so a network that
                           // has servers for single domains alone does not get them.
                           if (!settings.servers.empty()) {
                             show_server_switches(frame);
                           }
                         });
}

void show_short_names_card(NamesFrame& frame) {
  const std::vector<std::string>& search = frame.settings.search;
  kit::show_section_card(
      "Short names", "What computers try when a name has no dot.",
      form_action(frame.tab, "Add ending", NamesFormKind::SearchDomain), [&] {
        // The network's own domain sits in the search list like any other ending, but is shown as
        // a switch. If the list holds it the switch is on and a click removes the entry; otherwise
        // a click adds it. Unlike the rows below, the switch does not ask for confirmation.
        const bool on = std::ranges::find(search, frame.domain) != search.end();
        if (kit::show_enabled_switch_row(!frame.busy, "Short names for machines",
                                         fmt::format("Type mini instead of {}.", frame.example), on)
                .clicked) {
          start_dns_change(frame.tab, frame.context,
                           on ? mesh::DnsChange{mesh::DnsChange::RemoveSearch{frame.domain}}
                              : mesh::DnsChange{mesh::DnsChange::AddSearch{frame.domain}},
                           frame.now_ms);
        }
        std::size_t row = 0;
        for (const std::string& entry : search) {
          // The switch above already stands for this entry; a row as well would offer the same
          // removal twice. Skipped entries do not use up a row number.
          if (entry == frame.domain) {
            continue;
          }
          ImGui::PushID(static_cast<int>(row));
          if (kit::add_page_row(row, fmt::format(".{}", entry), "Added to names without a dot")) {
            open_confirm(frame.tab, fmt::format("Remove the ending {}?", entry),
                         mesh::DnsChange{mesh::DnsChange::RemoveSearch{entry}},
                         "Whole names keep working.");
          }
          ImGui::PopID();
          ++row;
        }
      });
}

void show_blocked_names_card(NamesFrame& frame) {
  const proto::DnsSettings& settings = frame.settings;
  // Block lists need servers for all names that computers really ask, and both an empty server
  // list and only_listed rule that out. The card then has no `Add list`, but lists that are
  // already there are still drawn and can be removed.
  const bool needs_servers = settings.servers.empty() || settings.only_listed;
  const std::string_view description =
      needs_servers ? "Lists of names that nobody should reach, such as those of advertising. "
                      "This needs DNS servers that replace those of the computers first."
                    : "Lists of names that nobody should reach, such as those of advertising. "
                      "Every computer fetches them once a day.";
  std::optional<kit::SectionAction> add;
  if (!needs_servers) {
    add = form_action(frame.tab, "Add list", NamesFormKind::BlockList);
  }
  kit::show_section_card("Blocked names", description, add, [&] {
    std::size_t row = 0;
    for (const std::string& list : settings.lists) {
      ImGui::PushID(static_cast<int>(row));
      if (kit::add_page_row(row, list, "Block list")) {
        open_confirm(frame.tab, "Remove this block list?",
                     mesh::DnsChange{mesh::DnsChange::RemoveList{list}},
                     "Its names work again right away.");
      }
      ImGui::PopID();
      ++row;
    }
    // Goes on counting from the lists above, so that the IDs stay different. Exceptions are drawn
    // even when no list is left, so they can still be removed, although the button that adds one
    // is then gone.
    for (const std::string& name : settings.allowed) {
      ImGui::PushID(static_cast<int>(row));
      if (kit::add_page_row(row, name, "Never blocked, with everything below it")) {
        open_confirm(frame.tab, fmt::format("Remove the exception for {}?", name),
                     mesh::DnsChange{mesh::DnsChange::Disallow{name}},
                     "Lists can then block it again.");
      }
      ImGui::PopID();
      ++row;
    }
    if (!settings.lists.empty() && kit::add_accent_text_button("Add an exception").clicked) {
      open_form(frame.tab, NamesFormKind::NeverBlocked);
    }
  });
}

void show_names_cards(NamesFrame& frame) {
  show_domain_card(frame);
  show_names_card(frame);
  show_https_section(frame.tab.https, frame.context, frame.label);
  show_servers_card(frame);
  show_short_names_card(frame);
  show_blocked_names_card(frame);
}

// A single-line field lets go of the keyboard in the frame Enter is pressed in it, so a field
// that held it in the frame before counts too.
bool enter_pressed_in(const kit::Response& field) {
  // ActiveIdPreviousFrame belongs to the internals of Dear ImGui, hence imgui_internal.h; check
  // this line when the library is updated.
  return kit::enter_pressed() && (field.focused || GImGui->ActiveIdPreviousFrame == field.id);
}

// A row of two-line options; the chosen one is `choice`.
void add_choice_row(std::uint8_t& choice,
                    std::span<const std::pair<std::string_view, std::string_view>> options) {
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // Shares the row evenly after taking off the gaps: 616 wide with a spacing of 8 and three
  // options gives (616 - 16) / 3 = 200 each. `options` must not be empty, as size() - 1 would wrap
  // around and the division would be by zero.
  const float width =
      (ImGui::GetContentRegionAvail().x - spacing * static_cast<float>(options.size() - 1)) /
      static_cast<float>(options.size());
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (i > 0) {
      ImGui::SameLine();
    }
    ImGui::PushID(static_cast<int>(i));
    // `choice` is the position of the chosen card. A value past the last card marks none of them
    // until one is clicked.
    if (kit::add_option_card(kit::NO_ICON, options[i].first, options[i].second, choice == i, width)
            .clicked) {
      choice = static_cast<std::uint8_t>(i);
    }
    ImGui::PopID();
  }
}

// Offers the agents that are not pending. form.machine holds the machine's name, which
// record_target later puts into the record. The list is built from the session each frame, so it
// follows the devices while the dialog is open.
void add_machine_picker(NamesForm& form, const PageContext& context, std::string_view caption) {
  std::vector<kit::Choice<std::string>> machines;
  for (const proto::Device& device : context.state.session.devices) {
    if (device.kind == proto::DeviceKind::Agent && device.status != proto::DeviceStatus::Pending) {
      machines.push_back({device.name, device.name});
    }
  }
  kit::pick_with_search<std::string>("machine", ImGui::GetContentRegionAvail().x, form.machine,
                                     caption, std::span<const kit::Choice<std::string>>(machines));
}

// The fields of the form's kind; whether Enter was pressed in one of them.
bool show_add_name_form(NamesForm& form, const PageContext& context, std::string_view label) {
  bool entered = false;
  const auto field = [&](std::string_view caption, std::string& text, std::string_view hint) {
    // The call has to stand on the left of `||`. With `entered` first, a field after the one where
    // Enter was pressed would be skipped and not drawn in that frame.
    entered = enter_pressed_in(kit::add_labeled_text_field(caption, text, hint)) || entered;
  };
  switch (form_kind(form)) {
  case NamesFormKind::Record: {
    field("Name", form.name, "wiki");
    const std::string_view typed = base::trim_white_space(form.name);
    // Until something is typed, the line uses the same `wiki` as the field's hint. Typed text is
    // trimmed first, as names_form_to_edit does.
    kit::add_muted_text(
        fmt::format("Computers find it as {}",
                    proto::dns_name_with_private_suffix(typed.empty() ? "wiki" : typed, label)));
    // The position of an entry is the number that lands in form.target, so the order has to follow
    // RecordTarget. With two entries swapped, the form would save a different kind of target from
    // the one chosen.
    static constexpr std::pair<std::string_view, std::string_view> TARGETS[] = {
        {"A machine", "Of this network"},
        {"An address", "Anywhere"},
        {"Behind a machine", "A host by name"}};
    add_choice_row(form.target, TARGETS);
    if (form.target == static_cast<std::uint8_t>(RecordTarget::Address)) {
      field("IP address", form.address, "192.168.1.9");
    } else if (form.target == static_cast<std::uint8_t>(RecordTarget::BehindMachine)) {
      field("Host", form.host, "printer.office.example");
      add_machine_picker(form, context, "The machine that leads there");
      kit::add_muted_text("The machine looks the host up in its own network each time, and "
                          "answers only with addresses that a rule lets the asking device use "
                          "there.");
    } else {
      // Also reached for a number that is no RecordTarget; target_of reads such a number as a
      // machine too.
      add_machine_picker(form, context, "Choose a machine");
    }
    break;
  }
  case NamesFormKind::Server: {
    // add_choice_row works on a number, so the flag is turned into one and back: 0 for all names,
    // 1 for one domain.
    std::uint8_t scope = form.for_domain ? 1 : 0;
    static constexpr std::pair<std::string_view, std::string_view> SCOPES[] = {
        {"Everything", "All names"}, {"One domain", "Such as your office"}};
    add_choice_row(scope, SCOPES);
    form.for_domain = scope == 1;
    if (form.for_domain) {
      // form.name serves each kind in its own way: the domain here, elsewhere a record's name, an
      // ending or a list's address. open_form starts from an empty form, so nothing carries over
      // from one kind to another.
      field("Domain", form.name, "office.example");
    }
    // As with the targets, the order has to follow the numbers of ServerKind.
    static constexpr std::pair<std::string_view, std::string_view> KINDS[] = {
        {"Plain", "Not encrypted"}, {"TLS", "Encrypted"}, {"HTTPS", "Encrypted"}};
    add_choice_row(form.server_kind, KINDS);
    if (form.server_kind == static_cast<std::uint8_t>(ServerKind::Tls)) {
      field("Name in its certificate", form.host, "dns.example.net");
    } else if (form.server_kind == static_cast<std::uint8_t>(ServerKind::Https)) {
      // Uses form.host, like the certificate name above, so text typed for TLS is still in the
      // field after a switch to HTTPS. For a plain server the text stays in the form without
      // effect.
      field("Web address", form.host, "https://dns.example.net/dns-query");
    }
    // May stay blank for HTTPS: server_lookup_from_form then takes the web address alone, and its
    // host is looked up.
    field("IP address or name", form.address, "192.0.2.1");
    kit::add_muted_text("A name is looked up on this computer when you save, and the server is "
                        "kept with the address it has now: computers cannot look up the server "
                        "that answers their names.");
    break;
  }
  case NamesFormKind::SearchDomain:
    field("Domain", form.name, "office.example");
    kit::add_muted_text("Somebody must answer its names: add a DNS server for it first.");
    break;
  case NamesFormKind::BlockList:
    field("Web address", form.name, "https://lists.example.org/hosts.txt");
    kit::add_muted_text("Hosts files, lists of names and filter lists for browsers work.");
    break;
  case NamesFormKind::NeverBlocked:
    field("Name", form.name, "shop.example.com");
    kit::add_muted_text("Everything below it works too, whatever the lists say.");
    break;
  case NamesFormKind::NewDomain:
    field("New domain", form.name, "office");
    // Gets the text as typed, because new_domain_note trims it and takes off the ending itself;
    // the sentence follows each key.
    kit::add_muted_text(new_domain_note(form.name, label));
    break;
  }
  return entered;
}

std::optional<std::string> dialog_error(const NamesTab& tab) {
  if (!tab.form_error) {
    return std::nullopt;
  }
  return kit::make_sentence(*tab.form_error);
}

void close_names_dialog(NamesTab& tab) {
  tab.dialog.reset();
  tab.form_error.reset();
}

// tab.dialog must be set, as it is read without a check. Confirming starts a run and leaves the
// dialog open; take_names_outcome closes it when the change is saved, or hands it the error.
void show_names_dialog(NamesTab& tab, PageContext& context, const proto::DnsSettings* loaded,
                       std::string_view label, std::uint64_t now_ms) {
  // `row` carries news both ways: `busy` goes in, the form's body sets `entered` while the dialog
  // is being drawn, and `confirm` and `cancel` are read afterwards.
  DnsDialogRow row{.busy = tab.change.has_value()};
  // Taken before the form is drawn, so an error that this frame's confirm finds shows from the
  // next frame on.
  const std::optional<std::string> error = dialog_error(tab);
  bool stays = true;
  // Points into tab.dialog, so the dialog must not be replaced or closed while the form is in use.
  // Starting a change leaves it in place, and closing waits until the end of the function.
  if (auto* form = std::get_if<NamesForm>(&*tab.dialog)) {
    const FormLook look = form_look(form_kind(*form));
    stays = show_add_dns_dialog(
        look.title, look.confirm, row,
        [&] { row.entered = show_add_name_form(*form, context, label); }, error);
    if (row.confirm) {
      const std::string network = context.state.session.network_name.value_or("");
      AddFormOutcome outcome = confirm_add_form(*form, loaded, label, network, now_ms);
      if (auto* change = std::get_if<mesh::DnsChange>(&outcome)) {
        // Cleared before the start, not after it: start_names_run may put a new error there when
        // the control plane is not known yet, and a later reset would wipe it out.
        tab.form_error.reset();
        start_dns_change(tab, context, std::move(*change), now_ms);
      } else if (auto* lookup = std::get_if<ServerLookup>(&outcome)) {
        tab.form_error.reset();
        start_names_run(tab, context, server_lookup_run(std::move(*lookup)));
      } else {
        tab.form_error = std::move(std::get<std::string>(outcome));
      }
    }
  } else {
    auto& confirm = std::get<DnsConfirm>(*tab.dialog);
    stays = show_remove_dns_dialog(
        confirm.title, row, [&] { show_remove_name_body(confirm.text); }, error);
    if (row.confirm) {
      tab.form_error.reset();
      // The change is copied, not moved. If it fails, the dialog stays open, and the next confirm
      // needs the same change again.
      start_dns_change(tab, context, confirm.change, now_ms);
    }
  }
  // Closing does not abort a change that is already running. Its outcome still arrives, and with
  // no dialog open a failure is shown as a toast.
  if (!stays || row.cancel) {
    close_names_dialog(tab);
  }
}

} // namespace

void show_names_tab(NamesTab& tab, PageContext& context) {
  // Two clocks are in use: the end of an old domain is compared with wall time in milliseconds
  // since the epoch, while the loader gets the steady clock, which does not jump when the
  // computer's time is set.
  const auto now_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  show_names_tab_at(tab, context, std::chrono::steady_clock::now(), now_ms);
}

void show_names_tab_at(NamesTab& tab, PageContext& context,
                       std::chrono::steady_clock::time_point now, std::uint64_t now_ms) {
  AppState& state = context.state;
  *tab.asker = context.rules_asker;
  // The tab's cell has to hold the current maker before this call, because a load that the poll
  // starts reads it through the loader's lambda.
  tab.loader.poll(page_loader_view(state, context.frame, now), page_loader_runtime(state));
  // Comes before the settings are read below, so a change that has just been saved is drawn in
  // this same frame and no longer counts as running.
  take_names_outcome(tab, state.toasts);
  bool reload = false;
  // An error beside a loaded value does not stop the tab: the notice is drawn, and the cards below
  // it go on with the value there is.
  const kit::LoadAttempt attempt{tab.loader.value().has_value(), tab.loader.error()};
  if (kit::show_stale_notice(THE_DNS_SETTINGS, attempt, reload)) {
    kit::space_of(8);
  }
  if (reload) {
    tab.loader.mark_due();
  }
  // Without a value there is nothing to draw: the spinner turns while no error is known, and
  // otherwise the notice above stands alone. An open dialog is not drawn either, but it stays in
  // the tab.
  if (!tab.loader.value()) {
    if (!tab.loader.error()) {
      kit::space_of(24);
      kit::show_dialog_spinner();
    }
    return;
  }
  // The cards draw from a copy: a click may replace the loaded value within the frame.
  const proto::DnsSettings settings = tab.loader.value()->settings;
  NamesFrame frame{tab, context, settings};
  // Filled in this order because each string is built from the one before: label, then domain,
  // then example.
  frame.label = shown_domain_label(settings, state.session.network_name);
  frame.domain = fmt::format("{}.{}", frame.label, proto::PRIVATE_TLD);
  frame.example = fmt::format("mini.{}", frame.domain);
  frame.now_ms = now_ms;
  frame.busy = tab.change.has_value();
  const float width = std::min(ImGui::GetContentRegionAvail().x, NAMES_CARDS_WIDTH);
  // ImGui wants EndChild after each BeginChild, whatever BeginChild returns, so no early return
  // may come between the two. A height of 0 takes the space that is left.
  ImGui::BeginChild("names-cards", ImVec2(width, 0));
  show_names_cards(frame);
  ImGui::EndChild();
  // Looked at after the cards, so a dialog that a click has just opened appears in the same frame.
  if (tab.dialog) {
    show_names_dialog(tab, context, &settings, frame.label, now_ms);
  }
}

} // namespace quorvel::desktop
