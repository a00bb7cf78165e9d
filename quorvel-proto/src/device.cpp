/*
 * Holds the explicit instantiations of the encoders and decoders for DeviceInfo and Device.
 */
#include "quorvel/proto/device.h"

namespace quorvel::proto {

template base::Result<void> encode_value(Writer&, const DeviceInfo&);
template base::Result<void> decode_value(Reader&, DeviceInfo&);
template base::Result<void> encode_value(Writer&, const Device&);
template base::Result<void> decode_value(Reader&, Device&);

} // namespace quorvel::proto
