// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "support/temp_dir.hpp"
#include "velorin/common/encoding.hpp"
#include "velorin/contacts/contacts.hpp"
#include "velorin/secrets/secret_store.hpp"

namespace velorin {
namespace {

using nlohmann::json;

// Follows a saved contact through its life: a config read into a sorted list, an invite turned
// into a record with a sealed secret and back again, and edits to the list by id. The fixture
// points the secret store at a temporary key directory, so that what contact_from_invite seals can
// be opened again within the same test. CODE and DISPLAY are one pairing code in two forms, the
// session id and secret apart and then joined in groups of four, which lets the payload tests
// spell out the exact text they expect. Expected times are compared with a clock reading taken
// before the call.
const PairCode CODE{"ABCDEFGHIJ", "KLMNOPQRSTUVWXYZ234567ABCDEFGHIJ"};
const std::string DISPLAY = "VL1-ABCDEFGHIJ-KLMN-OPQR-STUV-WXYZ-2345-67AB-CDEF-GHIJ";

// Whole seconds, the unit of the record's timestamps. Read it before the call under test: the time
// stored by the call can then be equal or later, which is why the tests compare with GE and not
// EQ.
std::int64_t _unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Builds a secret that needs no key, so a test can choose the payload bytes itself, malformed ones
// included.
std::string _base64_secret(std::string_view payload) {
    return "base64:" + b64e(as_bytes(payload));
}

// The least that loading keeps: an id and a secret that is not blank. Name and session id are left
// out, so loading derives them from the id; "b" becomes session "B" and name "Peer B".
json _stored(std::string id, std::int64_t last_connected, std::int64_t updated) {
    return {{"id", id},
            {"secret", "s"},
            {"last_connected_at", last_connected},
            {"updated_at", updated}};
}

// Keeps the list's order and any repeated ids, so one comparison checks sorting, removal and
// duplicates together.
std::vector<std::string> _ids(const ContactList& contacts) {
    std::vector<std::string> ids;
    for (const json& record : contacts)
        ids.push_back(record["id"].get<std::string>());
    return ids;
}

class ContactsTest : public ::testing::Test {
  protected:
    // The final 1 overwrites a value already in the environment, so a developer's own key
    // directory is not used by these tests.
    void SetUp() override {
        ::setenv("VELORIN_SECRET_KEY_DIR", keys_.path().c_str(), 1);
        ::setenv("VELORIN_SECRET_BACKEND", "file", 1);
    }
    // The environment belongs to the whole process; without this, later tests would still point at
    // this test's directory.
    void TearDown() override {
        ::unsetenv("VELORIN_SECRET_KEY_DIR");
        ::unsetenv("VELORIN_SECRET_BACKEND");
    }

    // A member and not a local of SetUp, because it has to outlive the test body: the fixture is
    // destroyed only after TearDown.
    testing::TempDir keys_;
};

TEST_F(ContactsTest, LoadNormalisesEveryUsableElement) {
    // Twelve elements, of which the first four survive. A missing id falls back to the session id,
    // but an id that is present and blank drops the record even with a session id beside it. A
    // missing or blank secret drops it too, as does an element that is not an object.
    const json config = {{"contacts", json::array({
                                          {{"session_id", "abcdefghij"}, {"secret", "s1"}},
                                          {{"id", " Mine "},
                                           {"session_id", " ab "},
                                           {"secret", " s2 "},
                                           {"name", "   "},
                                           {"relay_url", " https://r "},
                                           {"api_url", 5},
                                           {"created_at", "12"},
                                           {"updated_at", 12.9},
                                           {"last_connected_at", "abc"},
                                           {"expires_at", ""},
                                           {"contact_expires_at", " 77 "},
                                           {"extra", true}},
                                          {{"id", "solo"},
                                           {"secret", "s3"},
                                           {"name", 42},
                                           {"created_at", true},
                                           {"expires_at", "soon"}},
                                          {{"session_id", "AB\u00e9\u00e9CD"}, {"secret", "s4"}},
                                          {{"id", "no-secret"}},
                                          {{"id", "blank-secret"}, {"secret", "  "}},
                                          {{"secret", "orphan"}, {"name", "x"}},
                                          {{"id", "   "}, {"session_id", "ABC"}, {"secret", "s"}},
                                          5,
                                          "text",
                                          json::array(),
                                          nullptr,
                                      })}};
    const ContactList contacts = load_contacts(config);
    ASSERT_EQ(contacts.size(), 4U);
    // The id taken from the session id keeps its lower case while the session id itself is raised
    // to upper case. The default name uses the last four characters of the latter, "GHIJ". Unset
    // times become 0, but unset expiries become null, so that "no expiry" differs from a time.
    EXPECT_EQ(contacts[1], (json{{"id", "abcdefghij"},
                                 {"name", "Peer GHIJ"},
                                 {"session_id", "ABCDEFGHIJ"},
                                 {"relay_url", ""},
                                 {"api_url", ""},
                                 {"created_at", 0},
                                 {"updated_at", 0},
                                 {"last_connected_at", 0},
                                 {"expires_at", nullptr},
                                 {"contact_expires_at", nullptr},
                                 {"secret", "s1"}}));
    // Sorted: the record updated at 12 leads the three never-updated ones.
    EXPECT_EQ(_ids(contacts),
              (std::vector<std::string>{"Mine", "abcdefghij", "solo", "AB\u00e9\u00e9CD"}));
    const json& mine = contacts[0];
    // Text is trimmed and numbers are converted: 12.9 is cut to 12, " 77 " gives 77, and "abc"
    // gives 0. A name that is present but blank stays empty and gets no "Peer" default. The
    // unknown member "extra" is not carried over.
    EXPECT_EQ(mine, (json{{"id", "Mine"},
                          {"name", ""},
                          {"session_id", "AB"},
                          {"relay_url", "https://r"},
                          {"api_url", "5"},
                          {"created_at", 12},
                          {"updated_at", 12},
                          {"last_connected_at", 0},
                          {"expires_at", nullptr},
                          {"contact_expires_at", 77},
                          {"secret", "s2"}}));
    EXPECT_EQ(contacts[2]["name"], "42");
    // With no session id given, it is derived from the id in upper case.
    EXPECT_EQ(contacts[2]["session_id"], "SOLO");
    EXPECT_EQ(contacts[2]["created_at"], 1);
    EXPECT_EQ(contacts[2]["expires_at"], nullptr);
    EXPECT_EQ(contacts[3]["name"], "Peer \u00e9\u00e9CD");
}

TEST_F(ContactsTest, LoadNeverFailsOnOtherShapes) {
    // The fifth shape is an object under "contacts" whose members would make a usable contact; it
    // still yields nothing, because the list has to be an array.
    for (const json& config :
         {json(nullptr), json::array({1}), json("contacts"), json{{"contacts", "text"}},
          json{{"contacts", {{"id", "a"}, {"secret", "s"}}}}, json{{"contacts", 3}},
          json::object()}) {
        EXPECT_TRUE(load_contacts(config).empty()) << config.dump();
    }
    // Numbers beyond 64 bits convert to nothing rather than failing.
    const ContactList huge = load_contacts(
        json::parse(R"({"contacts":[{"id":"a","secret":"s","created_at":18446744073709551615,)"
                    R"("expires_at":-99999999999999999999}]})"));
    // The first number fits an unsigned 64-bit integer but not a signed one, and the parser holds
    // the second as a double. The record survives; only the field falls back, to 0 or to null.
    ASSERT_EQ(huge.size(), 1U);
    EXPECT_EQ(huge[0]["created_at"], 0);
    EXPECT_EQ(huge[0]["expires_at"], nullptr);
    // The extra braces make an array holding one object. Converting 1e300 straight to a 64-bit
    // integer is undefined in C++, so the range has to be tested before any cast.
    const ContactList big = load_contacts(
        json{{"contacts",
              {{{"id", "a"}, {"secret", "s"}, {"created_at", 1e300}, {"expires_at", 1e300}}}}});
    ASSERT_EQ(big.size(), 1U);
    EXPECT_EQ(big[0]["created_at"], 0);
    EXPECT_EQ(big[0]["expires_at"], nullptr);
}

TEST_F(ContactsTest, LoadSortsByLastConnectionThenUpdateKeepingTies) {
    // Last connection decides first, so "b" at 200 leads and "d" at 0 is last despite its update
    // at 5000. Among those at 100, "e" leads with 950, and "a" and "c", equal in both times, keep
    // their input order.
    const json config = {{"contacts",
                          {_stored("a", 100, 900), _stored("b", 200, 100), _stored("c", 100, 900),
                           _stored("d", 0, 5000), _stored("e", 100, 950)}}};
    EXPECT_EQ(_ids(load_contacts(config)), (std::vector<std::string>{"b", "e", "a", "c", "d"}));
}

TEST_F(ContactsTest, ContactFromInviteTakesIdNameAndCreationFromExisting) {
    const PairInvite invite{CODE, " https://r ", "tok", " https://api ", "ct", 1000, 2000};
    const std::int64_t before = _unix_now();
    // A blank name counts as none given, and the last argument is the connection time: 500 is
    // stored as it is, while created_at and updated_at take the current time.
    const json fresh = contact_from_invite(invite, "  ", std::nullopt, 500);
    EXPECT_EQ(fresh["id"], "ABCDEFGHIJ");
    EXPECT_EQ(fresh["name"], "Peer GHIJ");
    EXPECT_EQ(fresh["session_id"], "ABCDEFGHIJ");
    EXPECT_EQ(fresh["relay_url"], "https://r");
    EXPECT_EQ(fresh["api_url"], "https://api");
    EXPECT_GE(fresh["created_at"].get<std::int64_t>(), before);
    EXPECT_EQ(fresh["updated_at"], fresh["created_at"]);
    EXPECT_EQ(fresh["last_connected_at"], 500);
    EXPECT_EQ(fresh["expires_at"], 1000);
    EXPECT_EQ(fresh["contact_expires_at"], 2000);
    EXPECT_TRUE(fresh["secret"].get<std::string>().starts_with(KEYFILE_PREFIX));
    // The same eleven members that loading produces, so a new record and a loaded one have one
    // shape.
    EXPECT_EQ(fresh.size(), 11U);
    // The relay token and the pairing secret, which begins with KLMN, may appear only inside the
    // sealed secret; the session id stays readable.
    EXPECT_EQ(fresh.dump().find("tok"), std::string::npos);
    EXPECT_EQ(fresh.dump().find("KLMN"), std::string::npos);

    const json existing = {{"id", " mine "},
                           {"name", " Bob "},
                           {"created_at", 0},
                           {"relay_url", "https://old"},
                           {"expires_at", 1}};
    // The existing id is trimmed but its name is kept with its spaces. A created_at of 0 counts as
    // unset and becomes now. The relay URL and expiry come from the invite even when it has none,
    // so the old values are not carried over.
    const json kept = contact_from_invite(PairInvite{CODE}, "", existing);
    EXPECT_EQ(kept["id"], "mine");
    EXPECT_EQ(kept["name"], " Bob ");
    EXPECT_GE(kept["created_at"].get<std::int64_t>(), before);
    EXPECT_GE(kept["last_connected_at"].get<std::int64_t>(), before);
    EXPECT_EQ(kept["relay_url"], "");
    EXPECT_EQ(kept["expires_at"], nullptr);

    // A given name wins over the existing one and is trimmed; the creation time "7" is read as a
    // number.
    const json renamed = contact_from_invite(
        PairInvite{CODE}, " Alice ", json{{"id", "mine"}, {"name", "Bob"}, {"created_at", "7"}});
    EXPECT_EQ(renamed["name"], "Alice");
    EXPECT_EQ(renamed["created_at"], 7);
    EXPECT_EQ(contact_from_invite(PairInvite{CODE}, "", json{{"name", ""}})["name"], "Peer GHIJ");
}

TEST_F(ContactsTest, SecretPayloadBytesAreExact) {
    const struct {
        PairInvite invite;
        std::string payload;
    } cases[] = {
        {PairInvite{CODE},
         R"({"v":1,"pair":")" + DISPLAY + R"(","relay_token":"","contact_token":""})"},
        {PairInvite{CODE, "", "t\u00e9/\"\U0001F600", "", "c\nd"},
         R"({"v":1,"pair":")" + DISPLAY +
             R"(","relay_token":"t\u00e9/\"\ud83d\ude00","contact_token":"c\nd"})"},
    };
    for (const auto& c : cases) {
        const json record = contact_from_invite(c.invite, "");
        EXPECT_EQ(unprotect_secret(record["secret"].get<std::string>()), c.payload);
        EXPECT_EQ(invite_from_contact(record), c.invite);
    }
}

TEST_F(ContactsTest, InviteFromContactUsesRecordUrlsAndPayloadTokens) {
    // The payload's code wins over the record's session_id, here deliberately different. A version
    // given as the text "1" is accepted, the token is trimmed, and a null token becomes empty.
    const json record = {
        {"id", "x"},
        {"session_id", "ZZZZZZZZZZ"},
        {"relay_url", " https://r "},
        {"api_url", "https://api"},
        {"expires_at", "100"},
        {"contact_expires_at", ""},
        {"secret", _base64_secret(R"({"v":"1","pair":")" + DISPLAY +
                                  R"(","relay_token":" tok ","contact_token":null})")}};
    EXPECT_EQ(invite_from_contact(record),
              (PairInvite{CODE, "https://r", "tok", "https://api", "", 100, std::nullopt}));
}

TEST_F(ContactsTest, InviteFromContactFailuresHaveTheirMessages) {
    const char* const undecryptable = "Saved contact could not be decrypted.";
    const char* const unsupported = "Saved contact has an unsupported format.";
    const char* const too_short =
        "Pairing code is too short. Paste the whole invite (it starts with QVL1-) or pairing "
        "code (VL1-).";
    // A genuinely sealed secret, so that cutting its last three characters tests damage to real
    // data and not just a bad prefix.
    const std::string sealed =
        contact_from_invite(PairInvite{CODE, "", "secret-token"}, "")["secret"].get<std::string>();
    // The message tells how far reading got. Secrets that cannot be opened, or whose payload is
    // not JSON, are undecryptable; JSON that is not an object with version 1 is unsupported; a
    // right version without a pair fails as a pairing code that is too short.
    const struct {
        json secret;
        const char* message;
    } cases[] = {
        {nullptr, undecryptable},
        {"", undecryptable},
        {"plain text", undecryptable},
        {sealed.substr(0, sealed.size() - 3), undecryptable},
        {"keyfile:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", undecryptable},
        {"base64:Q", undecryptable},
        {_base64_secret(""), undecryptable},
        {_base64_secret("not json"), undecryptable},
        {_base64_secret("\xff"), undecryptable},
        {_base64_secret("[1]"), unsupported},
        {_base64_secret("{}"), unsupported},
        {_base64_secret(R"({"v":2,"pair":"x"})"), unsupported},
        {_base64_secret(R"({"v":"one","relay_token":"secret-token"})"), unsupported},
        {_base64_secret(R"({"v":1e300})"), unsupported},
        {_base64_secret(R"({"v":1,"relay_token":"secret-token"})"), too_short},
    };
    for (const auto& c : cases) {
        try {
            invite_from_contact(json{{"id", "x"}, {"secret", c.secret}});
            ADD_FAILURE() << c.secret.dump();
        } catch (const InputError& error) {
            // Comparing the whole message also shows that the "secret-token" in some payloads is
            // not repeated in it.
            EXPECT_STREQ(error.what(), c.message) << c.secret.dump();
        }
    }
    // The same record with the key gone fails too, without giving anything away.
    ::setenv("VELORIN_SECRET_KEY_DIR", (keys_.path() / "other").c_str(), 1);
    EXPECT_THROW(invite_from_contact(json{{"secret", sealed}}), InputError);
}

TEST_F(ContactsTest, UpsertReplacesByIdAndSorts) {
    const ContactList list = load_contacts(
        json{{"contacts", {_stored("a", 300, 0), _stored("b", 200, 0), _stored("c", 100, 0)}}});
    // The id is trimmed before matching, so " b " replaces "b" instead of adding a fourth record,
    // and its new time of 400 moves it ahead of "a" at 300.
    const ContactList updated = upsert_contact(list, _stored(" b ", 400, 0));
    EXPECT_EQ(_ids(updated), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(updated[0]["last_connected_at"], 400);
    EXPECT_EQ(_ids(upsert_contact(list, _stored("d", 0, 0))),
              (std::vector<std::string>{"a", "b", "c", "d"}));
    // A record with a blank or missing id cannot be matched, so the list comes back unchanged.
    EXPECT_EQ(upsert_contact(list, _stored("  ", 900, 0)), list);
    EXPECT_EQ(upsert_contact(list, json{{"secret", "s"}}), list);
}

TEST_F(ContactsTest, RenameRemoveAndFind) {
    // Loading keeps both records named "a" and sorts them as b, a, a, since "b" was updated later
    // than the first "a".
    const ContactList list = load_contacts(
        json{{"contacts", {_stored("a", 100, 10), _stored("b", 100, 20), _stored("a", 50, 0)}}});
    EXPECT_EQ(rename_contact(list, "a", "  "), list);

    const std::int64_t before = _unix_now();
    const ContactList renamed = rename_contact(list, " a ", " Alice ");
    // Renaming sets updated_at on both "a" records and sorts again: the first now beats "b" at the
    // shared connection time of 100, while the second stays last at 50.
    EXPECT_EQ(_ids(renamed), (std::vector<std::string>{"a", "b", "a"}));
    for (const json& record : renamed) {
        if (record["id"] == "a") {
            EXPECT_EQ(record["name"], "Alice");
            EXPECT_GE(record["updated_at"].get<std::int64_t>(), before);
        } else {
            EXPECT_EQ(record["name"], "Peer B");
        }
    }

    EXPECT_EQ(remove_contact(list, "zzz"), list);
    // Removal takes every record with the id, not just the first.
    EXPECT_EQ(_ids(remove_contact(list, " a ")), (std::vector<std::string>{"b"}));
    EXPECT_EQ(find_contact(list, "zzz"), std::nullopt);
    EXPECT_EQ(find_contact(list, ""), std::nullopt);
    ASSERT_TRUE(find_contact(list, " a\n"));
    // With duplicates, the first in list order is found, which is the one connected last: 100, not
    // 50.
    EXPECT_EQ((*find_contact(list, "a"))["last_connected_at"], 100);
}

}  // namespace
}  // namespace velorin
