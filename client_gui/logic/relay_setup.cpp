// SPDX-License-Identifier: Apache-2.0
#include "client_gui/logic/relay_setup.hpp"

#include <string>

#include "client_gui/logic/user_text.hpp"

namespace velorin {
namespace {

// The host of "scheme://user@host:port/path", lower-cased and without a final dot; a text without
// a scheme is read from its start.
std::string _host_of(std::string_view url) {
    if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
        url.remove_prefix(scheme + 3);
    }
    url = url.substr(0, url.find_first_of("/?#"));
    if (const std::size_t at = url.rfind('@'); at != std::string_view::npos) {
        url.remove_prefix(at + 1);
    }
    if (url.starts_with('[')) {
        url = url.substr(0, url.find(']') + 1);  // an IPv6 address is no placeholder name
    } else {
        url = url.substr(0, url.find(':'));
    }
    std::string host = ascii_lower(url);
    while (host.ends_with('.')) {
        host.pop_back();
    }
    return host;
}

bool _under(const std::string& host, std::string_view name) {
    return host == name || (host.size() > name.size() && host.ends_with(name) &&
                            host[host.size() - name.size() - 1] == '.');
}

}  // namespace

std::string configured_url(std::string_view field, std::string_view fallback) {
    const std::string_view trimmed = trim_unicode_blanks(field);
    return std::string(trimmed.empty() ? fallback : trimmed);
}

bool is_placeholder_url(std::string_view url) {
    const std::string host = _host_of(trim_unicode_blanks(url));
    return host.empty() || _under(host, "example") || _under(host, "invalid");
}

}  // namespace velorin
