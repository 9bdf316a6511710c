// SPDX-License-Identifier: Apache-2.0
#include "relay/memory_trim.hpp"

#include <malloc.h>

#include "relay/http/body_buffers.hpp"

namespace velorin::relay {

// Idle buffers are freed first, so that the trim, under glibc, can return their memory too.
void give_back_idle_memory() {
    http::free_idle_body_buffers(IDLE_BUFFER_TIME);
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

}  // namespace velorin::relay
