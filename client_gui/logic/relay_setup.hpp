// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

// Whether the window has a relay to talk to. A build that was not told its operator's servers
// carries placeholder addresses, and a person must enter a real one before anything can work.
namespace velorin {

inline constexpr const char* NO_RELAY_SET_UP =
    "No relay is set up yet: enter your relay's address under Advanced settings.";

// True for an empty (or blank) URL and for one whose host lies under a name reserved never to
// resolve: "example" and "invalid" (RFC 2606), as in "https://relay.velorin.example". Any other
// URL may work and is left to the connection to try.
bool is_placeholder_url(std::string_view url);

// The URL a settings field stands for: its text trimmed, or `fallback` (the build's default) when
// that leaves nothing.
std::string configured_url(std::string_view field, std::string_view fallback);

}  // namespace velorin
