#include "store/repairs.h"

namespace quorvel::control::detail {

StoreResult<void> run_repairs(Connection&) {
  return {};
}

} // namespace quorvel::control::detail
