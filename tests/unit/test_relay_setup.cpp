// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_gui/logic/relay_setup.hpp"

namespace velorin {
namespace {

// The last label of the host decides, after scheme, user, port, path and a final dot are set aside
// and letter case is ignored. "relay.example.org" ends in "org" and is real, and so is
// "myexample.com", since a label must match whole. A text without any host counts as a placeholder
// too.
TEST(RelaySetup, PlaceholdersAreTheNamesThatNeverResolve) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"  \t", true},
        {"https://relay.velorin.example", true},
        {"https://API.Velorin.EXAMPLE:8443/v1", true},
        {"https://relay.example./", true},  // a final dot names the same host
        {"https://example", true},
        {"http://user@host.invalid:80", true},
        {"relay.velorin.example", true},  // typed without a scheme
        {"https://", true},
        {"http://127.0.0.1:8443", false},
        {"https://[::1]:8443", false},
        {"https://relay.example.org", false},
        {"https://myexample.com", false},
        {"https://example.com/relay.example", false},  // a path is no host
        {"https://relay.test", false},
    };
    for (const auto& [url, placeholder] : cases) {
        EXPECT_EQ(is_placeholder_url(url), placeholder) << url;
    }
}

// Trimming covers Unicode blanks as well: the no-break space U+00A0 alone leaves nothing, so the
// default is used. An empty default then gives an empty URL.
TEST(RelaySetup, AFieldStandsForItsTrimmedTextOrTheDefault) {
    EXPECT_EQ(configured_url("  https://relay.test \n", "https://default"), "https://relay.test");
    EXPECT_EQ(configured_url(" \u00a0", "https://default"), "https://default");
    EXPECT_EQ(configured_url("", ""), "");
}

}  // namespace
}  // namespace velorin
