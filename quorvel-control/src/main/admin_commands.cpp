#include "quorvel/control/admin_commands.h"

#include "quorvel/control/activity.h"
#include "quorvel/control/devices.h"
#include "quorvel/control/networks.h"
#include "quorvel/control/settings.h"
#include "quorvel/control/store.h"

#include "quorvel/proto/typed_text.h"

#include "quorvel/sys/terminal.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/saturating.h"

#include <fmt/format.h>

#include <charconv>
#include <string>

namespace quorvel::control {
namespace {

base::Result<void> print_line(int fd, std::string_view line) {
  return sys::write_text(fd, std::string(line) + "\n");
}

base::Result<void> note(Store& store, std::string_view network, std::string_view text) {
  return append_control_activity_tx(store, network, nullptr, text, base::unix_time_ms(), nullptr);
}

base::Result<void> approve(Store& store, const Approve& command) {
  auto network = find_network_by_name(store, command.network);
  if (!network) {
    return network.error();
  }
  auto device = approve_device(store, *network, command.device, base::unix_time_ms());
  if (!device) {
    return device.error();
  }
  if (auto noted = note(store, *network, fmt::format(DEVICE_APPROVED_ACTIVITY, device->name));
      !noted) {
    return noted;
  }
  return print_line(sys::STANDARD_OUTPUT, fmt::format(DEVICE_APPROVED, device->name));
}

base::Result<void> show_console(Store& store) {
  auto website = get_console_settings(store);
  if (!website) {
    return website.error();
  }
  if (!*website) {
    return print_line(sys::STANDARD_OUTPUT, NO_CONSOLE_WEBSITE);
  }
  return sys::write_text(sys::STANDARD_OUTPUT,
                         fmt::format(CONSOLE_WEBSITE_SHOWN, (*website)->address) + "\n" +
                             fmt::format(CONSOLE_KEY_SHOWN, (*website)->key) + "\n");
}

base::Result<void> clear_console(Store& store) {
  if (auto cleared = set_console_settings(store, std::nullopt); !cleared) {
    return cleared;
  }
  return print_line(sys::STANDARD_OUTPUT, CONSOLE_WEBSITE_CLEARED);
}

} // namespace

bool is_admin_command(const Command& command) {
  return std::holds_alternative<Approve>(command) || std::holds_alternative<ConsoleShow>(command) ||
         std::holds_alternative<ConsoleClear>(command);
}

base::Result<void> run_admin_command(const ControlContext& context, const Command& command) {
  auto opened = open_store(context.db_path);
  if (!opened) {
    return opened.error();
  }
  Store& store = *opened;
  if (const auto* approving = std::get_if<Approve>(&command)) {
    return approve(store, *approving);
  }
  if (std::holds_alternative<ConsoleShow>(command)) {
    return show_console(store);
  }
  return clear_console(store);
}

base::Result<std::uint64_t> parse_duration_secs(std::string_view text) {
  const std::string_view trimmed = proto::trim_white_space(text);
  auto refuse = [trimmed] {
    return base::Error(fmt::format(INVALID_DURATION, trimmed), base::ErrorKind::InvalidInput);
  };
  std::uint64_t number = 0;
  const char* end = trimmed.data() + trimmed.size();
  // from_chars takes no sign, so "-5m" and "+5m" stop before the first digit.
  auto [stop, error] = std::from_chars(trimmed.data(), end, number);
  if (error != std::errc()) {
    return refuse();
  }
  const std::string_view unit(stop, static_cast<std::size_t>(end - stop));
  std::uint64_t scale = 0;
  if (unit.empty() || unit == "s") {
    scale = 1;
  } else if (unit == "m") {
    scale = 60;
  } else if (unit == "h") {
    scale = 3600;
  } else if (unit == "d") {
    scale = 86400;
  } else {
    return refuse();
  }
  return base::saturating_mul(number, scale);
}

} // namespace quorvel::control
