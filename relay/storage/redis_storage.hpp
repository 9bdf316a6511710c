// SPDX-License-Identifier: Apache-2.0
#pragma once

// A store on a Redis server that several relays share: every rule (seq order, quotas, expiry)
// is kept by scripts that run atomically in Redis, so any relay may serve any request.

#include <memory>

#include "relay/storage/redis_connection.hpp"
#include "relay/storage/storage.hpp"

namespace velorin::relay {

// Connects once to check the server. Throws std::runtime_error when it does not answer.
std::unique_ptr<Storage> make_redis_storage(const RedisAddress& address, StorageLimits limits);

}  // namespace velorin::relay
