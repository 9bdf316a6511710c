// SPDX-License-Identifier: Apache-2.0
// The relay's command line: the metrics listener's address.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/command_line.hpp"

namespace velorin::relay {
namespace {

// A negative port is the mark for no listener. Port 0 could not be taken for a given one either,
// since the table below refuses it and takes 1 as its lowest.
TEST(RelayCommandLine, MetricsAreOffUnlessAnAddressIsGiven) {
    EXPECT_LT(parse_command_line({}).options.metrics_port, 0);
}

TEST(RelayCommandLine, MetricsListenTakesHostAndPort) {
    struct Case {
        std::string value;
        std::string host;  // empty: refused
        int port = 0;
    };
    // The port must be all digits and lie in 1 to 65535, both ends taken. An IPv6 host needs its
    // brackets, which are stripped: "[::1]:9464" gives "::1", while "::1:9464" is refused.
    const std::vector<Case> cases = {
        {"127.0.0.1:9464", "127.0.0.1", 9464},
        {"0.0.0.0:1", "0.0.0.0", 1},
        {"[::1]:9464", "::1", 9464},
        {"localhost:65535", "localhost", 65535},
        {"9464", ""},
        {":9464", ""},
        {"127.0.0.1:", ""},
        {"127.0.0.1:0", ""},
        {"127.0.0.1:65536", ""},
        {"127.0.0.1:94x", ""},
        {"::1:9464", ""},
        {"[]:9464", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Refused rows leave `port` at 0, which is never compared, because the loop moves on
        // first.
        if (c.host.empty()) {
            EXPECT_THROW(parse_command_line({"--metrics-listen", c.value}), UsageError);
            continue;
        }
        const ServerOptions options = parse_command_line({"--metrics-listen", c.value}).options;
        EXPECT_EQ(options.metrics_host, c.host);
        EXPECT_EQ(options.metrics_port, c.port);
    }
}

}  // namespace
}  // namespace velorin::relay
