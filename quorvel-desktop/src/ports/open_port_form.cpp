#include "quorvel/desktop/ports/open_port_form.h"

namespace quorvel::desktop::ports {

std::vector<PortChoice> open_port_choices(std::span<const proto::Device>,
                                          std::optional<std::span<const proto::PortGrant>>,
                                          std::span<const MachineRecord>) {
  return {};
}

std::optional<std::uint16_t> read_port_text(std::string_view) {
  return std::nullopt;
}

OpenPortCheck check_open_port_form(const OpenPortForm&, std::span<const PortChoice>) {
  return PortProblem{std::string(CHOOSE_A_MACHINE)};
}

OpenPortFormFlags show_open_port_form(float, OpenPortForm&, std::span<const PortChoice>,
                                      const OpenPortCheck&, const PortFormRights&) {
  return {};
}

OpenPortDialogOutcome show_open_port_dialog(OpenPortForm&, std::span<const PortChoice>,
                                            const OpenPortCheck&, const PortFormRights&) {
  return {};
}

} // namespace quorvel::desktop::ports
