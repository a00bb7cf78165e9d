#pragma once
// What an admin's views say about exits, worked out from one loaded `mesh::ExitsView`: a
// machine's exit state with its line and buttons, and a rule for exits as a sentence. Nothing
// here draws or asks anything.

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/mesh/exits/exit_changes.h"

#include "quorvel/proto/device.h"

#include "quorvel/crypto/endpoint_id.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view EXIT_HEADER = "Exit";
inline constexpr std::string_view EXITS_TOPIC = "Exits";
inline constexpr std::string_view EXIT_OFFERED_WAITS =
    "It offers to be an exit, and waits for an answer.";
inline constexpr std::string_view EXIT_OFFERED_NEEDS_SIGNED =
    "It offers to be an exit. Approving it needs signed rules.";
inline constexpr std::string_view EXIT_OFFER_REFUSED =
    "It offers to be an exit, and an admin said no.";
inline constexpr std::string_view APPROVED_WITH_RULES =
    "Approved. Devices that a rule names can leave through it.";
inline constexpr std::string_view APPROVED_WITHOUT_RULES =
    "Approved. Nobody can use it before a rule allows it.";
inline constexpr std::string_view APPROVED_NO_LONGER_OFFERS =
    "Approved, but it does not offer to be an exit any more.";
inline constexpr std::string_view APPROVE_EXIT = "Approve";
inline constexpr std::string_view REFUSE_EXIT = "Refuse";
inline constexpr std::string_view TRY_EXIT_FIRST = "Try it first";
inline constexpr std::string_view TAKE_EXIT_BACK = "Take back";
inline constexpr std::string_view EVERYBODY = "Everybody";
inline constexpr std::string_view MAY_LEAVE_THROUGH_ANY = " may leave through any exit";
inline constexpr std::string_view MAY_LEAVE_THROUGH = " may leave through ";
inline constexpr std::string_view EXIT_RULE_ADDED_PREFIX = "Rule added: ";

struct ExitOfferState {
  enum class Kind : std::uint8_t { Offered, Refused, Approved };
  crypto::EndpointId machine;
  Kind kind = Kind::Offered;
  // Approved only.
  bool still_offers = false;
  std::uint64_t number = 0;
  // Where it stands among the approved exits, which are tried in that order.
  std::size_t position = 0;

  friend bool operator==(const ExitOfferState&, const ExitOfferState&) = default;
};

// The machine's state, or none when it is neither approved nor offers.
std::optional<ExitOfferState> exit_offer_state(const mesh::ExitsView& view,
                                               const crypto::EndpointId& machine);

struct ExitStateLine {
  std::string_view text;
  kit::Colour colour;
};
ExitStateLine exit_state_line(const ExitOfferState& state, const mesh::ExitsView& view);

// What a button asks for; the numbers are those the operations are known by.
enum class ExitOperation : std::uint8_t {
  Approve = 0,
  Refuse = 1,
  TakeBack = 2,
  TryFirst = 3,
  RemoveRule = 4,
};

struct ExitButton {
  std::string_view label;
  ExitOperation operation;

  friend bool operator==(const ExitButton&, const ExitButton&) = default;
};
// The buttons of a state in their order; deciding an offer needs signed rules.
std::vector<ExitButton> exit_state_buttons(const ExitOfferState& state, bool signed_rules);

// One press: the machine's id and name (empty for a rule) and the exit's or the rule's number.
struct ExitPress {
  ExitOperation operation = ExitOperation::Approve;
  crypto::EndpointId machine;
  std::string name;
  std::uint64_t number = 0;

  friend bool operator==(const ExitPress&, const ExitPress&) = default;
};
mesh::ExitChange exit_change_of(ExitPress choice);

// "Everybody may leave through any exit", "tag:laptop may leave through nas", ...
std::string exit_rule_sentence(const mesh::ExitRuleSpec& spec);

// The approved exits' names in their order, each as the devices list it (a machine that is
// not listed is left out).
std::vector<std::string> approved_exit_names(const mesh::ExitsView& view,
                                             std::span<const proto::Device> devices);

} // namespace quorvel::desktop
