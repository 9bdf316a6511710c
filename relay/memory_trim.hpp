// SPDX-License-Identifier: Apache-2.0
#pragma once

// Memory that a load left behind goes back to the system once the load is over: the allocator
// keeps what was freed for the next allocations (a burst of bodies or connections can leave
// hundreds of MiB held that way), and the kept chunk buffers wait for bodies that may not come.

#include <chrono>

namespace velorin::relay {

// Kept body buffers unused for this long are freed.
inline constexpr std::chrono::seconds IDLE_BUFFER_TIME{30};

// Frees the kept buffers unused for IDLE_BUFFER_TIME and returns the allocator's free memory to
// the system. Cheap when there is little to give back; call it every few seconds.
void give_back_idle_memory();

}  // namespace velorin::relay
