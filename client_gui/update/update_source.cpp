// SPDX-License-Identifier: Apache-2.0
#include "client_gui/update/update_source.hpp"

#include <cstdlib>

#include "client_gui/logic/defaults.hpp"
#include "client_gui/logic/user_text.hpp"

#ifndef VELORIN_UPDATE_URL
// The name must expand to a string literal even when the build does not set it, because the
// candidate list below uses it.
#define VELORIN_UPDATE_URL ""
#endif

namespace velorin {

std::string update_source_url() {
    const char* from_environment = std::getenv("VELORIN_UPDATE_URL");
    // The order of the list is the order of precedence. A null from getenv is replaced first, as a
    // null pointer cannot be read as text.
    for (const char* candidate :
         {from_environment != nullptr ? from_environment : "", VELORIN_UPDATE_URL, DEFAULT_API}) {
        const std::string_view url = trim_unicode_blanks(candidate);
        // Testing after the trim lets a value of nothing but blanks fall through to the next
        // candidate.
        if (!url.empty()) {
            return std::string(url);
        }
    }
    return {};
}

}  // namespace velorin
