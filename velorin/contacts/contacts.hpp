// SPDX-License-Identifier: Apache-2.0
#pragma once

// Saved contacts: one record per peer paired with before, kept as the "contacts" array of the
// settings record so that the pair can meet again without a new invite. The pairing code and
// both tokens live only inside the protected "secret" member; names, URLs, times and the session
// ID stay readable. Every operation returns new values and never changes what it is given.
//
// A record's members: "id" (text, never empty; the session ID unless kept from an earlier
// record), "name", "session_id" (upper case), "relay_url", "api_url", "created_at",
// "updated_at", "last_connected_at" (whole Unix seconds, 0 for never), "expires_at" and
// "contact_expires_at" (whole Unix seconds or null) and "secret" (the protected text of
// {"v":1,"pair":...,"relay_token":...,"contact_token":...}).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velorin/contacts/invite.hpp"

namespace velorin {

inline constexpr const char* CONFIG_KEY = "contacts";

using ContactList = std::vector<nlohmann::json>;

// "Peer " followed by the last four characters of the session ID (all of a shorter one).
std::string default_contact_name(std::string_view session_id);

// The normalised records of the settings record's "contacts", newest connection first (then
// newest update; ties keep their stored order). Unusable elements are dropped; never throws.
ContactList load_contacts(const nlohmann::json& config);

// The record of a successful connection. Only "id", "created_at" and "name" are taken from
// `existing`; a blank `name` keeps the existing name or else gives the default one. Throws
// SecretStoreError when the secret cannot be protected.
nlohmann::json contact_from_invite(const PairInvite& invite, std::string_view name,
                                   const std::optional<nlohmann::json>& existing = std::nullopt,
                                   std::optional<std::int64_t> connected_at = std::nullopt);

// The invite a record reconnects with. Throws InputError "Saved contact could not be
// decrypted.", "Saved contact has an unsupported format." or a pairing-code message.
PairInvite invite_from_contact(const nlohmann::json& contact);

// The list with `contact` in front of every record of another ID, normalised and sorted.
// A contact without an ID leaves the list unchanged.
ContactList upsert_contact(const ContactList& contacts, const nlohmann::json& contact);

// The list without the records of that ID, order kept.
ContactList remove_contact(const ContactList& contacts, std::string_view contact_id);

// The first record of that ID.
std::optional<nlohmann::json> find_contact(const ContactList& contacts,
                                           std::string_view contact_id);

// Every record of that ID renamed and marked updated now, then normalised and sorted. A blank
// name leaves the list unchanged.
ContactList rename_contact(const ContactList& contacts, std::string_view contact_id,
                           std::string_view name);

}  // namespace velorin
