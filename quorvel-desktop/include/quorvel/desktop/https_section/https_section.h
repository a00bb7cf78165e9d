#pragma once
// The HTTPS card of the Names tab, drawn once per frame while the tab shows:
//
//     loader        load_https_section with the session's asker (due again after a change)
//     outcome       the ended change: green toast and a new load, or a red toast
//     card          "HTTPS", its description, show_https_card_content
//     serve-https   the serve dialog with its check; a passing confirm is the pending change
//     pending       run_https_action with the session; without the control plane a red toast
//                   says it is not known yet, so that the press is not lost without a word
//
// Window thread only; the load and the change run on the app's runtime.

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/https_section/https_card.h"
#include "quorvel/desktop/https_section/serve_form.h"
#include "quorvel/desktop/loaders/https_section.h"
#include "quorvel/desktop/loaders/loader.h"
#include "quorvel/desktop/network_service/ask_network_service.h"

#include "quorvel/mesh/https/https_actions.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::desktop {

inline constexpr std::string_view HTTPS_CARD_TITLE = "HTTPS";
inline constexpr std::string_view HTTPS_DESCRIPTION_FORMAT =
    "Web pages on the network\u2019s machines at https://<machine>.{}.{}, with certificates that "
    "every device trusts for this domain only.";
inline constexpr std::string_view SERVE_MACHINE_CAPTION = "Machine";
inline constexpr std::string_view SERVE_MACHINE_PICKER = "serve-machine";
inline constexpr std::string_view SERVE_NAME_CAPTION = "Name";
inline constexpr std::string_view SERVE_NAME_PICKER = "serve-name";
inline constexpr std::string_view OTHER_NAMES_NOTE =
    "Other names come from records that lead to the machine, on this page.";
inline constexpr std::string_view WHERE_REQUESTS_GO = "Where requests go";
inline constexpr std::string_view WHERE_REQUESTS_GO_HINT =
    "A port on the machine, such as 3100, or 10.79.110.10:3100";
inline constexpr std::string_view HOST_HEADER_FIELD = "Host header (optional)";
inline constexpr std::string_view HOST_HEADER_HINT = "As the browser sent it";
inline constexpr std::string_view MACHINE_HAS_NOT_SAID =
    "This machine has not said whether admins may choose. It follows once its administrator runs "
    "`quorveld https admins on` on it.";
inline constexpr std::string_view ADMINS_MAY_NOT_CHOOSE_FORMAT =
    "{}\u2019s administrator has not let admins choose yet: `quorveld https admins on` on the "
    "machine. Until then this waits.";

// What the loader's fetch and the change ask through; set each frame from the page.
struct HttpsLinks {
  std::optional<RulesAskerMaker> asker;
  // Where this device keeps its HTTPS authority's key.
  std::filesystem::path state_folder;
  NetworkServicePlace place;
  // Reads this computer's root store off the runtime.
  std::shared_ptr<boost::asio::thread_pool> blocking =
      std::make_shared<boost::asio::thread_pool>(1);
};

struct HttpsSectionState {
  HttpsSectionState();

  std::shared_ptr<HttpsLinks> links;
  Loader<HttpsSection> data;
  std::optional<ServeDialog> serve_dialog;
  // The change that runs, at most one.
  std::optional<StartedAction> change;
};

// The serve dialog's body; sets `confirm` or `cancel` for the frame. The name empties when
// another machine is chosen.
struct ServeDialogFlags {
  bool confirm = false;
  bool cancel = false;
};
void serve_dialog_body(ServeDialog& dialog, std::span<const HttpsMachineServing> machines,
                       const std::variant<ServeRequest, std::string>& check, bool busy,
                       ServeDialogFlags& flags);

// The section's frame (see above). `domain_label` is the network's domain label as the Names
// tab shows it.
void show_https_section(HttpsSectionState& section, PageContext& context,
                        std::string_view domain_label);

// Starts `action`, aborting a change that still runs. Without the control plane's id or a way
// to ask the rules, a red toast says that it is not known yet and nothing starts.
void start_https_change(HttpsSectionState& section, AppState& state,
                        const std::optional<RulesAskerMaker>& asker, mesh::HttpsAction action);

// The card's load through the links as they are: the fetch of `HttpsSectionState::data`.
boost::asio::awaitable<base::Result<HttpsSection>>
load_https_card(std::shared_ptr<HttpsLinks> links);

// `action` with the HTTPS session of the device that `make` asks for: its text or its failure.
boost::asio::awaitable<base::Result<std::string>>
run_https_change(RulesAskerMaker make, std::shared_ptr<HttpsLinks> links, mesh::HttpsAction action);

// Once per frame: the ended change as a toast, a success making the data due again.
void take_https_outcome(HttpsSectionState& section, Toasts& toasts);

} // namespace quorvel::desktop
