// SPDX-License-Identifier: Apache-2.0
// Saved contacts come from the settings file, which anything may have written. The input is
// JSON: an object is the settings record, anything else its "contacts" member. A "secret" that is
// a JSON value rather than text is stored as the readable "base64:" form of that value, so that
// the reading of the protected payload is reached as well as the protected-text forms.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.hpp"
#include "velorin/common/lenient_json.hpp"
#include "velorin/contacts/contacts.hpp"
#include "velorin/secrets/secret_store.hpp"

using namespace velorin;
using nlohmann::json;

namespace {

void wrap_secrets(json& config) {
    json* contacts =
        config.is_object() && config.contains(CONFIG_KEY) ? &config[CONFIG_KEY] : nullptr;
    if (contacts == nullptr || !contacts->is_array()) {
        return;
    }
    for (json& record : *contacts) {
        if (!record.is_object()) {
            continue;
        }
        const auto secret = record.find("secret");
        if (secret != record.end() && (secret->is_object() || secret->is_array())) {
            const std::string text = secret->dump(-1, ' ', false, json::error_handler_t::replace);
            *secret = std::string(BASE64_PREFIX) + b64e(as_bytes(text));
        }
    }
}

bool has_lower_case(const std::string& text) {
    return text.find_first_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Secrets under a key file of this run only; the system keyring stays out of reach.
    const std::string dir = fuzz::scratch_dir().string();
    setenv("VELORIN_SECRET_BACKEND", "file", 1);
    setenv("VELORIN_SECRET_KEY_DIR", dir.c_str(), 1);
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "/no-bus").c_str(), 1);
    // Makes the key file, so that "keyfile:" texts reach their decryption.
    (void)protect_secret("fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    json value = json::parse(fuzz::input_text(data, size), nullptr, false);
    if (value.is_discarded()) {
        return 0;
    }
    json config = value.is_object() ? std::move(value) : json{{CONFIG_KEY, std::move(value)}};
    wrap_secrets(config);

    const ContactList contacts = load_contacts(config);
    for (const json& contact : contacts) {
        fuzz::check(!member_text(contact, "id").empty(), "a contact without an ID");
        fuzz::check(!member_text(contact, "secret").empty(), "a contact without a secret");
        const std::string session_id = member_text(contact, "session_id");
        fuzz::check(!session_id.empty() && !has_lower_case(session_id),
                    "a contact's session ID is empty or not upper case");
        try {
            const PairInvite invite = invite_from_contact(contact);
            fuzz::check(invite.pair_code.session_id.size() == ROOM_CHARS,
                        "a contact's invite has a malformed pairing code");
        } catch (const InputError&) {
        }
    }
    return 0;
}
