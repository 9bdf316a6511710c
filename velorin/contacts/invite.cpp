// SPDX-License-Identifier: Apache-2.0
#include "velorin/contacts/invite.hpp"

#include <cctype>

#include "velorin/common/encoding.hpp"
#include "velorin/common/lenient_json.hpp"

namespace velorin {
namespace {

// Turns invite text into a PairInvite and back. parse_invite trims the text and picks the form by
// its prefix: a relay invite is decoded to JSON, checked for its version and then read member by
// member, while other text goes straight to parse_pair_code. create_relay_invite writes the
// members the relay path reads but does no checks, so a blank relay URL it wrote is refused only
// on parsing. No state is kept between calls.
bool _starts_with_prefix(std::string_view text) {
    const std::string prefix = std::string(INVITE_PREFIX) + "-";
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // Only the pasted side is upper-cased, so INVITE_PREFIX itself must stay upper case. The
        // cast matters because std::toupper is undefined for negative char values.
        if (std::toupper(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    }
    return true;
}

// Accepts 1 and 1.0, but neither true nor the text "1", since the JSON library does not count
// those as numbers.
bool _is_number_one(const nlohmann::json* value) {
    if (value == nullptr)
        return false;
    if (value->is_number_float())
        return value->get<double>() == 1.0;
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>() == 1;
    return value->is_number_integer() && value->get<std::int64_t>() == 1;
}

nlohmann::json _read_payload(std::string_view body) {
    try {
        const Bytes bytes = b64d(body);
        // The text only views the decoded bytes, so they must outlive the parsing below.
        const std::string_view text = as_text(bytes);
        if (!is_valid_utf8(text))
            throw InputError(INVITE_UNREADABLE);
        nlohmann::json payload = parse_outside_json(text);
        if (payload.is_discarded())
            throw InputError(INVITE_UNREADABLE);
        return payload;
    } catch (const DecodeError&) {
        throw InputError(INVITE_UNREADABLE);
    }
}

// Missing or null gives none; any other value must convert to a whole number.
std::optional<std::int64_t> _expiry(const nlohmann::json& payload, std::string_view key) {
    const nlohmann::json* member = json_member(payload, key);
    if (member == nullptr || member->is_null())
        return std::nullopt;
    std::optional<std::int64_t> value = optional_int(member);
    // A present but unusable expiry must fail here, because nullopt would read as an invite that
    // gives none.
    if (!value)
        throw InputError(INVITE_BAD_EXPIRY);
    return value;
}

PairInvite _parse_relay_invite(std::string_view value) {
    // The prefix test guarantees a hyphen. Cutting at the first one leaves later hyphens in the
    // body, where URL-safe base64 may use them.
    const std::string body = trim_ascii_blanks(value.substr(value.find('-') + 1));
    const nlohmann::json payload = _read_payload(body);
    // The version is settled before other members are read, so an unknown format is reported as
    // such and not as a bad pairing code.
    if (!payload.is_object() || !_is_number_one(json_member(payload, "v")))
        throw InputError(INVITE_UNSUPPORTED);

    PairInvite invite{.pair_code = parse_pair_code(member_text(payload, "pair"))};
    invite.relay_url = trim_ascii_blanks(member_text(payload, "relay_url"));
    invite.relay_token = trim_ascii_blanks(member_text(payload, "relay_token"));
    if (invite.relay_url.empty() || invite.relay_token.empty())
        throw InputError(INVITE_MISSING_ACCESS);
    invite.api_url = trim_ascii_blanks(member_text(payload, "api_url"));
    invite.contact_token = trim_ascii_blanks(member_text(payload, "contact_token"));
    invite.expires_at = _expiry(payload, "expires_at");
    invite.contact_expires_at = _expiry(payload, "contact_expires_at");
    return invite;
}

}  // namespace

std::string create_relay_invite(const PairCode& pair_code, std::string_view relay_url,
                                std::string_view relay_token, std::string_view api_url,
                                std::string_view contact_token,
                                std::optional<std::int64_t> expires_at,
                                std::optional<std::int64_t> contact_expires_at) {
    nlohmann::json payload = {
        {"v", 1},
        {"pair", pair_code.display()},
        {"relay_url", trim_ascii_blanks(relay_url)},
        {"relay_token", trim_ascii_blanks(relay_token)},
    };
    const auto put_text = [&](const char* key, std::string_view text) {
        std::string trimmed = trim_ascii_blanks(text);
        // Blank text is left out, not stored as an empty member.
        if (!trimmed.empty())
            payload[key] = std::move(trimmed);
    };
    put_text("api_url", api_url);
    put_text("contact_token", contact_token);
    if (expires_at)
        payload["expires_at"] = *expires_at;
    if (contact_expires_at)
        payload["contact_expires_at"] = *contact_expires_at;
    return std::string(INVITE_PREFIX) + "-" + b64e(as_bytes(canonical_json(payload)));
}

PairInvite parse_invite(std::string_view text) {
    const std::string trimmed = trim_ascii_blanks(text);
    // The hyphen is part of the test: a bare "QVL1" has 4 of the 5 characters and is handled as a
    // pairing code.
    if (_starts_with_prefix(trimmed))
        return _parse_relay_invite(trimmed);
    return PairInvite{.pair_code = parse_pair_code(trimmed)};
}

}  // namespace velorin
