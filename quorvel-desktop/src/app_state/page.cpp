#include "quorvel/desktop/app_state/page.h"

#include "quorvel/base/escaped_text.h"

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

std::string_view page_name(Page page) {
  switch (page) {
  case Page::Machines:
    return "machines";
  case Page::Terminals:
    return "terminals";
  case Page::Screens:
    return "screens";
  case Page::Files:
    return "files";
  case Page::Ports:
    return "ports";
  case Page::Devices:
    return "devices";
  case Page::People:
    return "people";
  case Page::Access:
    return "access";
  case Page::Names:
    return "names";
  case Page::Activity:
    return "activity";
  case Page::Updates:
    return "updates";
  case Page::Network:
    return "network";
  case Page::Console:
    return "console";
  case Page::Settings:
    return "settings";
  }
  return "machines";
}

base::Result<Page> parse_page_name(std::string_view name) {
  for (Page page : ALL_PAGES) {
    if (page_name(page) == name) {
      return page;
    }
  }
  return base::refusal(base::ErrorKind::InvalidInput, UNKNOWN_PAGE, base::quoted_text(name));
}

} // namespace quorvel::desktop
