#include "quorvel/desktop/app_state/page.h"

namespace quorvel::desktop {

std::string_view page_title(Page page) {
  switch (page) {
  case Page::Machines:
    return "Machines";
  case Page::Terminals:
    return "Terminals";
  case Page::Screens:
    return "Screens";
  case Page::Files:
    return "Files";
  case Page::Ports:
    return "Ports";
  case Page::Devices:
    return "Devices";
  case Page::People:
    return "People";
  case Page::Access:
    return "Access";
  case Page::Names:
    return "Names";
  case Page::Activity:
    return "Activity";
  case Page::Updates:
    return "Updates";
  case Page::Network:
    return "Network";
  case Page::Console:
    return "Console";
  case Page::Settings:
    return "Settings";
  }
  return "Machines";
}

} // namespace quorvel::desktop
