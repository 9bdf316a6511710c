// SPDX-License-Identifier: Apache-2.0
#include "relay/http/message.hpp"

#include <unistd.h>

#include <boost/beast/core/string.hpp>

namespace velorin::relay::http {

// Ends a FileBody's ownership of its descriptor by closing it, and looks fields up by a linear
// scan.
FileBody::~FileBody() {
    ::close(descriptor);
}

std::optional<std::string> find_field(const Fields& fields, std::string_view name) {
    for (const auto& [field_name, value] : fields) {
        // Returning here makes the first of several duplicates win.
        if (boost::beast::iequals(field_name, name)) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace velorin::relay::http
