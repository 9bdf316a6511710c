// SPDX-License-Identifier: Apache-2.0
#include "relay/http/message.hpp"

#include <boost/beast/core/string.hpp>

namespace velorin::relay::http {

std::optional<std::string> find_field(const Fields& fields, std::string_view name) {
    for (const auto& [field_name, value] : fields) {
        if (boost::beast::iequals(field_name, name)) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace velorin::relay::http
