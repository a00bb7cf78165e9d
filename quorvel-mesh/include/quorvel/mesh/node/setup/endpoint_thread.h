#pragma once
// The loop thread that a program runs its node's endpoint on (`NodeRuntime::endpoint`), started
// by every such program under one name, so that each process's thread list shows it alike.

namespace quorvel::mesh {

// Names the calling thread "endpoint": the start function of the endpoint's loop thread.
void name_endpoint_thread();

} // namespace quorvel::mesh
