#pragma once
// The Access page: every access rule of the network in words, the rules for ports and those
// for networks behind machines, with a button on each row that removes it, and "Add rule",
// which opens the rule editor. Changes run on the runtime; the page takes their outcome on a
// later frame.
//
//     frame:  poll the three loaders -> take the outcomes -> draw_access(page, view)
//             -> AccessAsked -> apply_access_asked(page, asked, context)
//
// A row removes and never edits: a rule is changed by adding the new one and removing the old.
// Names, tags and e-mails come from the network and are drawn as plain text.

#include "quorvel/desktop/access/access_changes.h"
#include "quorvel/desktop/access/rule_editor.h"
#include "quorvel/desktop/actions/typed_action_slot.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/app_state/toasts.h"
#include "quorvel/desktop/effective_access/effective_access_page.h"
#include "quorvel/desktop/exits/exits_section.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/text_layout.h"
#include "quorvel/desktop/loaders/loader.h"
#include "quorvel/desktop/rule_views/rule_sentences.h"

#include "quorvel/mesh/subnets/subnet_changes.h"

#include "quorvel/proto/access_rule.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/network_messages.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view ACCESS_TITLE = "Access";
inline constexpr std::string_view ACCESS_SUBTITLE =
    "People can do what a rule allows, and nothing else";
inline constexpr std::string_view RULE_ADDED = "Rule added";
inline constexpr std::string_view RULE_REMOVED = "Rule removed";
inline constexpr std::string_view NO_ACCESS_RULES = "No access rules";
inline constexpr std::string_view NOBODY_CAN_USE =
    "Nobody can use any machine until you add a rule.";
inline constexpr std::string_view STARTER_RULE_TITLE = "Everyone can do everything on all machines";
inline constexpr std::string_view STARTER_ONLY_RULE =
    "New networks start with this rule. Add a rule for admins and rules for the others, then "
    "remove it.";
inline constexpr std::string_view STARTER_WITH_OTHERS =
    "While this rule is here, the other rules make no difference. Remove it when they cover "
    "everyone.";
inline constexpr std::string_view REMOVE_THIS_RULE = "Remove this rule";
inline constexpr std::string_view PORTS_END_AT_ONCE =
    "Connections through these ports end at once, unless another rule allows them too.";

struct AccessLinks {
  RulesAskerMaker asker;
};

struct RemoveRuleConfirmation {
  proto::Rule rule;
  std::optional<std::string> error;
};
struct RemovePortsConfirmation {
  RuleForPorts rule;
  std::optional<std::string> error;
};

// The disc at the left of a rule's row: a person's avatar, else an icon for who the rule names.
struct RuleAvatar {
  kit::IconKind icon = kit::IconKind::People;
  // A person: the name as the sentence writes it and the reference that colours the disc.
  std::optional<std::string> person_name;
  std::string person_key;
  friend bool operator==(const RuleAvatar&, const RuleAvatar&) = default;
};

// Admins get the shield, members and everyone the people, a device or a tag icon 1, a person
// their avatar.
RuleAvatar rule_avatar(const proto::Selector& who, std::span<const proto::User> people);

// The rows of the rule list as last made: a frame makes them again only when the loaded rules
// or people, the devices or the width changed, so that 500 rules are not laid out every frame.
struct RuleRows {
  struct Row {
    std::uint64_t id = 0;
    kit::TextLayout sentence;
    MatchPreview now;
    RuleAvatar avatar;
  };
  bool built = false;
  // The versions of the rules, ports and subnets loaders they were made from.
  std::array<std::uint64_t, 3> versions{};
  float width = 0;
  std::vector<proto::Device> devices;
  std::vector<Row> rows;
};

struct AccessPage {
  static constexpr Page PAGE = Page::Access;
  AccessPage();

  std::shared_ptr<AccessLinks> links;
  Loader<AccessRulesAndPeople> rules_loader;
  Loader<std::vector<proto::PortRule>> ports_loader;
  Loader<mesh::SubnetsOverview> subnets_loader;
  std::optional<RuleEditor> editor;
  std::optional<RemoveRuleConfirmation> remove_rule;
  std::optional<RemovePortsConfirmation> remove_ports;
  // The removals belong to the page: a confirmation cancelled meanwhile still takes the outcome.
  std::optional<StartedTypedAction<proto::Rule>> removing_rule;
  std::optional<StartedTypedAction<RuleForPorts>> removing_ports;
  // The "Who can do what" view under the rules.
  EffectiveViewState effective;
  ExitsState exits;
  RuleRows rule_rows;
};

// What the page reads of the app this frame.
struct AccessView {
  std::span<const proto::Device> devices;
  // This device's own devices, for what a removal takes from its person.
  std::span<const proto::Device> own_devices;
  bool control_known = false;
  // This computer, when the app knows it.
  const proto::Device* own = nullptr;
  // Draws "Internet through exits" under the rules; none draws nothing there.
  std::function<void()> exits_section;
};

struct AccessAsked {
  std::optional<NewRule> add;
  bool remove_rule = false;
  bool remove_ports = false;
  bool refetch_rules = false;
  bool refetch_ports = false;
  bool refetch_subnets = false;
};

// The finished actions: a removed rule leaves its list at once, a failure stays in its dialog.
void take_access_outcomes(AccessPage& page, Toasts& toasts);

AccessAsked draw_access(AccessPage& page, const AccessView& view);
// Starts what the frame asked; without the control plane's id the dialog says so instead.
void apply_access_asked(AccessPage& page, const AccessAsked& asked, bool control_known,
                        const RulesAskerMaker& asker, PageContext& context);

void show_page(AccessPage& page, PageContext& context);
void network_left(AccessPage& page, PageContext& context);

} // namespace quorvel::desktop
