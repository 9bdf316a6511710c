// SPDX-License-Identifier: Apache-2.0
#pragma once

// The relay's stores for tests that run once per store: a fresh, empty store of each kind.

#include <optional>
#include <string>
#include <vector>

#include "relay/relay_server.hpp"
#include "support/temp_dir.hpp"

namespace velorin::testing {

enum class StoreKind { memory, sqlite, redis };

inline const std::vector<StoreKind> ALL_STORES = {StoreKind::memory, StoreKind::sqlite,
                                                  StoreKind::redis};
inline const std::vector<StoreKind> DURABLE_STORES = {StoreKind::sqlite, StoreKind::redis};

std::string store_name(StoreKind kind);

// For INSTANTIATE_TEST_SUITE_P: names each case by its store.
struct StoreName {
    template <class Info>
    std::string operator()(const Info& info) const {
        return store_name(info.param);
    }
};

class TestStore {
  public:
    // A new database file, or the program's test Redis emptied.
    explicit TestStore(StoreKind kind);

    const std::string& uri() const { return uri_; }
    // `options` with this store.
    relay::ServerOptions with(relay::ServerOptions options) const;

  private:
    std::optional<TempDir> folder_;
    std::string uri_;
};

}  // namespace velorin::testing
