#pragma once

// Unit-private seam of velorin/secret_store between its portable part and the per-platform files
// (secret_store_win.cpp on Windows, secret_store_posix.cpp elsewhere). Not for other units.

#include <optional>
#include <string>
#include <string_view>

#include "velorin/encoding.hpp"

namespace velorin {

// The whole protected text (prefix included) of non-empty UTF-8 bytes.
std::string _platform_protect(ByteView data);

// The bytes of a value carrying one of the platform's prefixes ("dpapi:" on every platform:
// outside Windows it fails), or no value when the prefix is not one of them.
std::optional<Bytes> _platform_unprotect(std::string_view value);

}  // namespace velorin
