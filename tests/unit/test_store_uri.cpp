// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "relay/storage/store_uri.hpp"

namespace velorin::relay {
namespace {

using Kind = StoreUri::Kind;

// Feeds parse_store_uri tables of texts: accepted ones are compared field by field with the
// StoreUri that comes back, and refused ones must throw a std::runtime_error that names the cause.
// The two tests share no state, so a row can be added to either table on its own.
TEST(StoreUri, ReadsEveryKindWithItsDefaults) {
    struct Case {
        std::string text;
        Kind kind;
        std::string path_or_host;
        int port;
        int database;
    };
    // Rows without a port or database still expect 6379 and 0, even for memory and sqlite. The
    // last but one shows all parts set: brackets are dropped from the host, giving ::1, port 6380
    // and database 1.
    const std::vector<Case> cases = {
        {"memory", Kind::memory, "", 6379, 0},
        {"sqlite:/var/lib/velorin/relay.db", Kind::sqlite, "/var/lib/velorin/relay.db", 6379, 0},
        {"sqlite:relay.db", Kind::sqlite, "relay.db", 6379, 0},
        {"redis://10.0.0.5", Kind::redis, "10.0.0.5", 6379, 0},
        {"redis://cache.internal:7000/3", Kind::redis, "cache.internal", 7000, 3},
        {"redis://[::1]:6380/1", Kind::redis, "::1", 6380, 1},
        {"redis://[fd00::2]", Kind::redis, "fd00::2", 6379, 0},
    };
    for (const Case& c : cases) {
        const StoreUri uri = parse_store_uri(c.text);
        EXPECT_EQ(uri.kind, c.kind) << c.text;
        // One column serves two fields: sqlite rows check the path, the others the host, which
        // must be empty for memory.
        EXPECT_EQ(c.kind == Kind::sqlite ? uri.path : uri.host,
                  c.kind == Kind::memory ? "" : c.path_or_host)
            << c.text;
        EXPECT_EQ(uri.port, c.port) << c.text;
        EXPECT_EQ(uri.database, c.database) << c.text;
    }
}

TEST(StoreUri, RefusesWhatItCannotUseWithTheReason) {
    // The second text is only a fragment of the message. Ports 0 and 65536 sit just outside the
    // range 1 to 65535.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "expected memory"},
        {"Memory", "expected memory"},
        {"sqlite:", "path is missing"},
        {"redis://", "host is missing"},
        {"redis://:6379", "host is missing"},
        {"redis://host:", "port is empty"},
        {"redis://host:0", "port must be"},
        {"redis://host:65536", "port must be"},
        {"redis://host:http", "port must be"},
        {"redis://host/x", "database must be"},
        {"redis://host/", "database must be"},
        {"redis://[::1", "closing ]"},
        {"redis://[::1]6379", "expected :PORT"},
        {"redis://:secret@host", "passwords"},
        {"rediss://host:6380", "TLS"},
    };
    for (const auto& [text, reason] : cases) {
        try {
            parse_store_uri(text);
            // Reached only when nothing was thrown; the failure is recorded and the loop goes on
            // to the next row.
            ADD_FAILURE() << "took " << text;
        } catch (const std::runtime_error& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find("--store " + text + ": "), std::string::npos) << message;
            EXPECT_NE(message.find(reason), std::string::npos) << message;
        }
    }
}

}  // namespace
}  // namespace velorin::relay
