// SPDX-License-Identifier: Apache-2.0
#include "relay/storage/store_uri.hpp"

#include <stdexcept>

#include "relay/storage/redis_storage.hpp"
#include "relay/storage/sqlite_storage.hpp"
#include "relay/validation.hpp"

namespace velorin::relay {
namespace {

// Turns the text of the `--store` setting into a StoreUri and opens the store it names.
// parse_store_uri picks the kind by its prefix and hands a Redis address on to _redis_uri, which
// takes it apart from the back: database, then port, then host. make_storage parses first, so a
// malformed text throws before a store is opened.
constexpr std::string_view SQLITE_PREFIX = "sqlite:";
constexpr std::string_view REDIS_PREFIX = "redis://";

// Being noreturn, it lets parse_store_uri end in a call to it without a return value.
[[noreturn]] void _refuse(const std::string& text, const std::string& why) {
    throw std::runtime_error("--store " + text + ": " + why);
}

// `text` is the whole setting, used only in the error; `digits` is the part that is parsed. `high`
// must fit an int for the cast below to keep the value; the largest passed here is 1'000'000.
int _number_in(const std::string& text, const std::string& digits, const char* what,
               std::uint64_t low, std::uint64_t high) {
    const auto number = parse_whole_number(digits);
    if (!number || *number < low || *number > high) {
        _refuse(text, std::string(what) + " must be a whole number from " + std::to_string(low) +
                          " to " + std::to_string(high));
    }
    return static_cast<int>(*number);
}

StoreUri _redis_uri(const std::string& text) {
    StoreUri uri;
    uri.kind = StoreUri::Kind::redis;
    std::string rest = text.substr(REDIS_PREFIX.size());
    // Cut off first, so that the checks below see only the host and port: "h:7000/2" sets database
    // 2 and leaves "h:7000". Without a slash the database stays 0.
    if (const auto slash = rest.find('/'); slash != std::string::npos) {
        uri.database = _number_in(text, rest.substr(slash + 1), "the database", 0, 1'000'000);
        rest.erase(slash);
    }
    if (rest.find('@') != std::string::npos) {
        _refuse(text, "passwords are not taken in the URI; keep Redis on a private address");
    }
    std::string port;
    // The brackets keep the colons of an IPv6 address apart from the one before the port:
    // "[::1]:6380" gives host "::1" and port "6380".
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string::npos) {
            _refuse(text, "an IPv6 address needs its closing ]");
        }
        uri.host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) {
            _refuse(text, "expected :PORT after the address");
        }
        port = after.empty() ? std::string() : after.substr(1);
        if (after == ":") {
            _refuse(text, "the port is empty");
        }
    } else {
        const auto colon = rest.find(':');
        // Without a colon, substr(0, npos) takes all of `rest`. An unbracketed "::1" splits at its
        // first colon, which leaves the host empty, and is refused below.
        uri.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port = rest.substr(colon + 1);
            if (port.empty()) {
                _refuse(text, "the port is empty");
            }
        }
    }
    if (uri.host.empty()) {
        _refuse(text, "the host is missing (redis://HOST:PORT[/DB])");
    }
    // With no port given, the default in StoreUri stands.
    if (!port.empty()) {
        uri.port = _number_in(text, port, "the port", 1, 65535);
    }
    return uri;
}

}  // namespace

StoreUri parse_store_uri(const std::string& text) {
    if (text == "memory") {
        return StoreUri{};
    }
    if (text.starts_with(SQLITE_PREFIX)) {
        StoreUri uri;
        uri.kind = StoreUri::Kind::sqlite;
        uri.path = text.substr(SQLITE_PREFIX.size());
        if (uri.path.empty()) {
            _refuse(text, "the database path is missing (sqlite:PATH)");
        }
        return uri;
    }
    if (text.starts_with(REDIS_PREFIX)) {
        return _redis_uri(text);
    }
    if (text.starts_with("rediss://")) {
        _refuse(text, "TLS to Redis is not built in; reach a remote Redis through a TLS tunnel");
    }
    _refuse(text, "expected memory, sqlite:PATH or redis://HOST:PORT[/DB]");
}

std::unique_ptr<Storage> make_storage(const std::string& text, StorageLimits limits) {
    const StoreUri uri = parse_store_uri(text);
    switch (uri.kind) {
        case StoreUri::Kind::sqlite:
            return make_sqlite_storage(uri.path, limits);
        case StoreUri::Kind::redis:
            return make_redis_storage(RedisAddress{uri.host, uri.port, uri.database}, limits);
        case StoreUri::Kind::memory:
            break;
    }
    return make_memory_storage(limits);
}

}  // namespace velorin::relay
