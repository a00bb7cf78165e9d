/*
 * Cleans each of a device's four description texts and cuts it to at most
 * `MAX_DEVICE_DESCRIPTION_BYTES`, returning a new record with the fields in the same order.
 */
#include "quorvel/control/store/device_description.h"

#include "store/typed_text.h"

namespace quorvel::control {

proto::DeviceInfo truncate_device_description(proto::DeviceInfo info) {
  const auto clean = [](const std::string& text) {
    return detail::clean_and_cut_text(text, MAX_DEVICE_DESCRIPTION_BYTES);
  };
  return {clean(info.hostname), clean(info.os), clean(info.arch), clean(info.version)};
}

} // namespace quorvel::control
