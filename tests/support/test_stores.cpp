// SPDX-License-Identifier: Apache-2.0
#include "support/test_stores.hpp"

#include "support/redis_server.hpp"

namespace velorin::testing {

// Names each store kind and prepares an empty store of it, whose URI with() puts into a relay's
// options.
std::string store_name(StoreKind kind) {
    switch (kind) {
        case StoreKind::sqlite:
            return "sqlite";
        case StoreKind::redis:
            return "redis";
        case StoreKind::memory:
            break;
    }
    return "memory";
}

TestStore::TestStore(StoreKind kind) {
    switch (kind) {
        case StoreKind::sqlite:
            // The folder goes with this object, so it must outlive the relay that uses the
            // database.
            folder_.emplace();
            uri_ = "sqlite:" + (folder_->path() / "relay.db").string();
            break;
        case StoreKind::redis:
            // The server is shared, so this also wipes what an earlier Redis TestStore still
            // holds.
            shared_redis_server().flush_all();
            uri_ = shared_redis_server().uri();
            break;
        case StoreKind::memory:
            uri_ = "memory";
            break;
    }
}

relay::ServerOptions TestStore::with(relay::ServerOptions options) const {
    options.store = uri_;
    return options;
}

}  // namespace velorin::testing
