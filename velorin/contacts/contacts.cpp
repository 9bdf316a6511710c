// SPDX-License-Identifier: Apache-2.0
#include "velorin/contacts/contacts.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "velorin/common/encoding.hpp"
#include "velorin/common/lenient_json.hpp"
#include "velorin/secrets/secret_store.hpp"

namespace velorin {
namespace {

using nlohmann::json;

// Keeps saved contacts as JSON records and converts them to and from invites. contact_from_invite
// packs the pair code and both tokens into one payload, which protect_secret turns into the
// "secret" member, while addresses and times stay as ordinary members; invite_from_contact
// reverses this. The list functions leave their input alone and return a new list, which the
// caller has to store. Adding and renaming pass their result through load_contacts, so it is
// normalised and sorted like a freshly loaded one.
const char* const UNDECRYPTABLE = "Saved contact could not be decrypted.";
const char* const UNSUPPORTED = "Saved contact has an unsupported format.";

std::int64_t _unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// stay intact.
std::string _upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Absence is stored as null and not as 0, because timestamp_expired would take 0 for a time long
// past but treats no value as never expiring.
json _json_or_null(const std::optional<std::int64_t>& value) {
    return value ? json(*value) : json(nullptr);
}

json _optional_member(const json& record, std::string_view key) {
    return _json_or_null(optional_int(json_member(record, key)));
}

std::int64_t _int_member(const json& record, std::string_view key) {
    const json* member = json_member(record, key);
    return member == nullptr ? 0 : safe_int(*member);
}

// The normalised record of one stored element, or none when it is unusable.
std::optional<json> _normalised(const json& stored) {
    if (!stored.is_object())
        return std::nullopt;
    // Either identifier can stand in for the other. A record with only "session_id": "ab12" gets
    // the id "ab12" and the session id "AB12", as only the latter is put in upper case.
    const std::string id =
        trim_ascii_blanks(member_text_or(stored, "id", member_text_or(stored, "session_id", "")));
    const std::string session_id =
        _upper(trim_ascii_blanks(member_text_or(stored, "session_id", id)));
    const std::string secret = trim_ascii_blanks(member_text_or(stored, "secret", ""));
    // An id of blanks alone is not empty-like, so it does not trigger the fallback above; it is
    // trimmed to nothing and the record is dropped here.
    if (id.empty() || session_id.empty() || secret.empty())
        return std::nullopt;
    return json{
        {"id", id},
        {"name",
         trim_ascii_blanks(member_text_or(stored, "name", default_contact_name(session_id)))},
        {"session_id", session_id},
        {"relay_url", trim_ascii_blanks(member_text_or(stored, "relay_url", ""))},
        {"api_url", trim_ascii_blanks(member_text_or(stored, "api_url", ""))},
        {"created_at", _int_member(stored, "created_at")},
        {"updated_at", _int_member(stored, "updated_at")},
        {"last_connected_at", _int_member(stored, "last_connected_at")},
        {"expires_at", _optional_member(stored, "expires_at")},
        {"contact_expires_at", _optional_member(stored, "contact_expires_at")},
        {"secret", secret},
    };
}

// Wraps the list in the shape of a configuration so that load_contacts can apply the same checks
// and order to it.
ContactList _normalised_list(const ContactList& records) {
    return load_contacts(json{{CONFIG_KEY, records}});
}

// The value of "v" must match the version that invite_from_contact accepts, or contacts saved here
// could not be opened again.
std::string _secret_payload(const PairInvite& invite) {
    const nlohmann::ordered_json payload = {
        {"v", 1},
        {"pair", invite.pair_code.display()},
        {"relay_token", invite.relay_token},
        {"contact_token", invite.contact_token},
    };
    return ascii_json(payload, false);
}

json _open_payload(const json& contact) {
    std::string text;
    try {
        text = unprotect_secret(member_text_or(contact, "secret", ""));
    } catch (const std::exception&) {
        throw InputError(UNDECRYPTABLE);
    }
    if (text.empty())
        throw InputError(UNDECRYPTABLE);
    json payload = parse_outside_json(text);
    // The decrypted text is wiped before the check below can throw. OPENSSL_cleanse is used
    // because a compiler may drop a plain memset on a buffer that is not read again.
    OPENSSL_cleanse(text.data(), text.size());
    if (payload.is_discarded())
        throw InputError(UNDECRYPTABLE);
    return payload;
}

}  // namespace

std::string default_contact_name(std::string_view session_id) {
    // Four characters, not bytes: step back over UTF-8 continuation bytes.
    std::size_t start = session_id.size();
    // "ABCDEF" gives "Peer CDEF"; an id of fewer than four characters is used whole.
    for (int taken = 0; taken < 4 && start > 0; ++taken) {
        --start;
        // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80 for
        // them, and the loop stops on the character's first byte.
        while (start > 0 && (static_cast<unsigned char>(session_id[start]) & 0xC0) == 0x80)
            --start;
    }
    return "Peer " + std::string(session_id.substr(start));
}

ContactList load_contacts(const json& config) {
    const json* stored = json_member(config, CONFIG_KEY);
    ContactList contacts;
    if (stored == nullptr || !stored->is_array())
        return contacts;
    for (const json& element : *stored) {
        try {
            // Each element is handled on its own, so one unusable record does not cost the user
            // the rest of the list.
            if (std::optional<json> record = _normalised(element))
                contacts.push_back(std::move(*record));
        } catch (const std::exception&) {
            // A member without a text form (invalid UTF-8 held in memory): skip the element.
        }
    }
    // Puts the latest connection first and breaks ties by the latest update: (50, 9), (70, 1),
    // (50, 12) becomes (70, 1), (50, 12), (50, 9). Full ties keep their stored order. Both members
    // can be read without checks because _normalised has written them as integers.
    std::stable_sort(contacts.begin(), contacts.end(), [](const json& a, const json& b) {
        const auto key = [](const json& record) {
            return std::pair(record["last_connected_at"].get<std::int64_t>(),
                             record["updated_at"].get<std::int64_t>());
        };
        return key(a) > key(b);
    });
    return contacts;
}

json contact_from_invite(const PairInvite& invite, std::string_view name,
                         const std::optional<json>& existing,
                         std::optional<std::int64_t> connected_at) {
    const std::int64_t now = _unix_now();
    // With no existing record this is null, in which json_member finds nothing, so the lookups
    // below yield their fallbacks without a separate branch.
    const json previous = existing.value_or(json(nullptr));
    const std::string& session_id = invite.pair_code.session_id;
    // An existing id is kept even if the invite has another session id, so that upsert_contact
    // replaces the old record instead of adding a second one.
    std::string id = trim_ascii_blanks(member_text_or(previous, "id", session_id));
    if (id.empty())
        id = session_id;
    // 0 stands for a missing or unreadable creation time, and the record then counts as created
    // now.
    std::int64_t created_at = _int_member(previous, "created_at");
    if (created_at == 0)
        created_at = now;
    // A blank name keeps the previous one, and the default is used only when there is none.
    std::string chosen_name = trim_ascii_blanks(name);
    if (chosen_name.empty())
        chosen_name = member_text_or(previous, "name", default_contact_name(session_id));

    std::string payload = _secret_payload(invite);
    std::string secret;
    // The plain payload holds the tokens, so it is wiped both when protection fails and when it
    // succeeds.
    try {
        secret = protect_secret(payload);
    } catch (...) {
        OPENSSL_cleanse(payload.data(), payload.size());
        throw;
    }
    OPENSSL_cleanse(payload.data(), payload.size());

    // Without `connected_at` the record counts as connected now, which moves it towards the front
    // when the list is next sorted.
    return json{
        {"id", id},
        {"name", chosen_name},
        {"session_id", session_id},
        {"relay_url", trim_ascii_blanks(invite.relay_url)},
        {"api_url", trim_ascii_blanks(invite.api_url)},
        {"created_at", created_at},
        {"updated_at", now},
        {"last_connected_at", connected_at.value_or(now)},
        {"expires_at", _json_or_null(invite.expires_at)},
        {"contact_expires_at", _json_or_null(invite.contact_expires_at)},
        {"secret", secret},
    };
}

PairInvite invite_from_contact(const json& contact) {
    const json payload = _open_payload(contact);
    if (!payload.is_object())
        throw InputError(UNSUPPORTED);
    const json* version = json_member(payload, "v");
    // A missing or empty-like version counts as 0 and is refused below. 1, "1" and true all read
    // as 1 and pass.
    const std::optional<std::int64_t> number =
        is_empty_like(version) ? std::optional<std::int64_t>(0) : optional_int(version);
    // An empty optional also differs from 1, so a version that cannot be read as a number is
    // refused too.
    if (number != 1)
        throw InputError(UNSUPPORTED);

    // The pair code and tokens come from the opened payload, the addresses and expiry times from
    // the record itself, so a changed address needs no new secret.
    PairInvite invite{.pair_code = parse_pair_code(member_text_or(payload, "pair", ""))};
    invite.relay_url = trim_ascii_blanks(member_text_or(contact, "relay_url", ""));
    invite.relay_token = trim_ascii_blanks(member_text_or(payload, "relay_token", ""));
    invite.api_url = trim_ascii_blanks(member_text_or(contact, "api_url", ""));
    invite.contact_token = trim_ascii_blanks(member_text_or(payload, "contact_token", ""));
    invite.expires_at = optional_int(json_member(contact, "expires_at"));
    invite.contact_expires_at = optional_int(json_member(contact, "contact_expires_at"));
    return invite;
}

ContactList upsert_contact(const ContactList& contacts, const json& contact) {
    const std::string id = trim_ascii_blanks(member_text_or(contact, "id", ""));
    if (id.empty())
        return contacts;
    // The new record goes first and records with the same id are left out, so an id is replaced,
    // not duplicated. The sort is stable, so the new record also stays ahead of others with equal
    // times.
    ContactList updated{contact};
    for (const json& record : contacts) {
        if (member_text(record, "id") != id)
            updated.push_back(record);
    }
    return _normalised_list(updated);
}

// Only filters, so the remaining records keep their order and content. An unknown or blank id
// gives back an equal list.
ContactList remove_contact(const ContactList& contacts, std::string_view contact_id) {
    const std::string id = trim_ascii_blanks(contact_id);
    if (id.empty())
        return contacts;
    ContactList kept;
    for (const json& record : contacts) {
        if (member_text(record, "id") != id)
            kept.push_back(record);
    }
    return kept;
}

// Gives a copy, so changing the result does not affect the list.
std::optional<json> find_contact(const ContactList& contacts, std::string_view contact_id) {
    const std::string id = trim_ascii_blanks(contact_id);
    if (id.empty())
        return std::nullopt;
    for (const json& record : contacts) {
        if (member_text(record, "id") == id)
            return record;
    }
    return std::nullopt;
}

ContactList rename_contact(const ContactList& contacts, std::string_view contact_id,
                           std::string_view name) {
    const std::string new_name = trim_ascii_blanks(name);
    const std::string id = trim_ascii_blanks(contact_id);
    // A blank name or id changes nothing, so a contact cannot lose its name here.
    if (new_name.empty() || id.empty())
        return contacts;
    const std::int64_t now = _unix_now();
    ContactList renamed = contacts;
    for (json& record : renamed) {
        if (member_text(record, "id") == id) {
            record["name"] = new_name;
            // The new update time can move the contact ahead of others with the same last
            // connection when the list is sorted again.
            record["updated_at"] = now;
        }
    }
    return _normalised_list(renamed);
}

}  // namespace velorin
