#include "quorvel/desktop/page_parts/machine_removal.h"

#include "quorvel/desktop/admin_actions/machine_changes.h"
#include "quorvel/desktop/kit/buttons.h"

#include <utility>

namespace quorvel::desktop {

namespace asio = boost::asio;

asio::awaitable<base::Result<std::string>>
remove_machine_as_admin(mesh::RulesAsker asker, std::string name, crypto::EndpointId id) {
  co_return co_await remove_machine(std::move(asker), id, std::move(name));
}

MachineRemover machine_remover(mesh::RulesAsker asker) {
  return [asker = std::move(asker)](std::string name, crypto::EndpointId id) {
    return remove_machine_as_admin(asker, std::move(name), id);
  };
}

void draw_remove_machine_button(MachineRemoval& dialog, const MachineRemover& remove,
                                const ActionRunner& runner) {
  if (!dialog.armed) {
    dialog.armed =
        kit::add_filled_button(kit::IconKind::Trash, REMOVE_MACHINE, kit::SECONDARY_BUTTON).clicked;
    return;
  }
  if (!kit::add_filled_button(kit::IconKind::Trash, YES_REMOVE_IT, kit::DANGER_BUTTON).clicked) {
    return;
  }
  dialog.busy = true;
  replace_action(dialog.removal,
                 start_action(runner.executor, remove(dialog.name, dialog.id), runner.repaint));
}

} // namespace quorvel::desktop
