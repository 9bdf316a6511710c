// SPDX-License-Identifier: Apache-2.0
#include "relay/http/client_address.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

namespace velorin::relay::http {

std::string client_address_key(const std::string& address) {
    boost::system::error_code ec;
    const auto parsed = boost::asio::ip::make_address(address, ec);
    // Text that does not parse and IPv4 stay as they are. So do IPv4-mapped addresses: their first
    // 8 bytes are all zero, so they would all share one key.
    if (ec || !parsed.is_v6() || parsed.to_v6().is_v4_mapped()) {
        return address;
    }
    auto bytes = parsed.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace velorin::relay::http
