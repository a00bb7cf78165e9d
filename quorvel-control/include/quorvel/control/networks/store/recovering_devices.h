#pragma once
// The devices that proved their network's recovery code, with the recovery key each proved.
// A proof lets the device hand in one version of the rules that names it as the only admin's
// device, and send large requests until then; that version stored, the entry goes. Nothing
// here is saved: after a restart a device proves the code again.
//
// Touched only from jobs on the store's strand, which order every use; hence no mutex.

#include "quorvel/crypto/endpoint_id.h"

#include <map>
#include <optional>

namespace quorvel::control {

class RecoveringDevices {
public:
  // Notes that `device` proved `recovery_key`, in place of what it proved before.
  void note(const crypto::EndpointId& device, const crypto::EndpointId& recovery_key);
  // The recovery key `device` proved; none when it proved none.
  std::optional<crypto::EndpointId> lookup(const crypto::EndpointId& device) const;
  void remove(const crypto::EndpointId& device);

private:
  std::map<crypto::EndpointId, crypto::EndpointId> keys_;
};

} // namespace quorvel::control
