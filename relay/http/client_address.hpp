// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace velorin::relay::http {

// The key a client address counts under in per-client limits: the address itself, or for IPv6
// its /64 network, since one machine holds many addresses of it.
std::string client_address_key(const std::string& address);

}  // namespace velorin::relay::http
