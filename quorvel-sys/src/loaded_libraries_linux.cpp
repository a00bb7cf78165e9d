#include "quorvel/sys/loaded_libraries.h"

#include <dlfcn.h>
#include <link.h>

#include <string>
#include <vector>

namespace quorvel::sys {

void keep_loaded_libraries() {
  std::vector<std::string> names;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        // The program itself and the kernel's virtual library have no file to open by name.
        if (info->dlpi_name != nullptr && info->dlpi_name[0] == '/') {
          static_cast<std::vector<std::string>*>(data)->emplace_back(info->dlpi_name);
        }
        return 0;
      },
      &names);
  // Opened again outside the walk, which holds the loader's list: RTLD_NOLOAD loads nothing new,
  // and RTLD_NODELETE keeps the library mapped whoever closes it. The handle stays open for
  // good, which is the point.
  for (const std::string& name : names) {
    (void)::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  }
}

} // namespace quorvel::sys
