/*
 * Converts tray actions to the text ids that menu entries carry, and back again. tray_item_id
 * visits the action to write its id; parse_tray_item_id compares the text with a table of fixed
 * words, then tries the two prefixes that carry a payload. The fixed words stand in both the table
 * and the visitor, so a change to one needs the same change in the other, or the id no longer
 * reads back as its action.
 */
#include "quorvel/desktop/tray/tray_action.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace quorvel::desktop {
namespace {

using namespace tray_action;

// The trailing space belongs to the prefix: "terminal" without it matches nothing below and reads
// as no action.
constexpr std::string_view TERMINAL_PREFIX = "terminal ";
constexpr std::string_view EXIT_PREFIX = "exit ";

// The actions without a payload, by their id text.
const std::array<std::pair<std::string_view, TrayAction>, 8>& plain_actions() {
  static const std::array<std::pair<std::string_view, TrayAction>, 8> actions{{
      {"open", OpenWindow{}},
      {"settings", OpenSettings{}},
      {"quit", QuitApp{}},
      {"copy-id", CopyDeviceId{}},
      {"machines", ShowAllMachines{}},
      {"autostart", StartAtSignIn{}},
      {"keep-running", KeepRunning{}},
      {"notify", Notify{}},
  }};
  return actions;
}

// Reads an index from 0 to 255. One leading plus is dropped, so "+7" gives 7, and leading zeros
// pass, so "007" gives 7 too; tray_item_id itself writes neither form.
std::optional<std::uint8_t> exit_index(std::string_view digits) {
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
  }
  // all_of holds for an empty range, so emptiness, as left by a lone "+", is tested by itself.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned value = 0;
  const auto [end, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A run too long for unsigned sets failed, while "256" parses and is stopped by the range test;
  // the cast below would otherwise wrap it to 0, the index of another choice.
  if (failed != std::errc{} || end != digits.data() + digits.size() || value > 255) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

} // namespace

std::string tray_item_id(const TrayAction& action) {
  struct Visitor {
    std::string operator()(const OpenWindow&) const { return "open"; }
    std::string operator()(const OpenSettings&) const { return "settings"; }
    std::string operator()(const QuitApp&) const { return "quit"; }
    std::string operator()(const CopyDeviceId&) const { return "copy-id"; }
    std::string operator()(const ShowAllMachines&) const { return "machines"; }
    std::string operator()(const OpenMachine& machine) const {
      return std::string(TERMINAL_PREFIX) + machine.id.to_string();
    }
    std::string operator()(const StartAtSignIn&) const { return "autostart"; }
    std::string operator()(const KeepRunning&) const { return "keep-running"; }
    std::string operator()(const Notify&) const { return "notify"; }
    std::string operator()(const InternetThrough& choice) const {
      return std::string(EXIT_PREFIX) + std::to_string(choice.index);
    }
  };
  return std::visit(Visitor{}, action);
}

std::optional<TrayAction> parse_tray_item_id(std::string_view text) {
  for (const auto& [id, action] : plain_actions()) {
    if (text == id) {
      return action;
    }
  }
  if (text.starts_with(TERMINAL_PREFIX)) {
    auto id = crypto::EndpointId::parse(text.substr(TERMINAL_PREFIX.size()));
    if (!id) {
      return std::nullopt;
    }
    // The parsed id is put into the action, so a text that only starts like a machine entry never
    // yields one.
    return OpenMachine{*id};
  }
  if (text.starts_with(EXIT_PREFIX)) {
    if (auto index = exit_index(text.substr(EXIT_PREFIX.size()))) {
      return InternetThrough{*index};
    }
  }
  return std::nullopt;
}

} // namespace quorvel::desktop
