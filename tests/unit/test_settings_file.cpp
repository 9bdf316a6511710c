// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "client_gui/logic/defaults.hpp"
#include "client_gui/logic/settings_file.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velorin {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using testing::ScopedEnv;

// Follows the settings file through its whole round: load_config or read_config turns bytes into a
// JSON record, settings_fields turns the record into fields with defaults, settings_record trims
// them back into a record, and save_config writes the text that config_text gives. The fixture
// points the profile variables into a fresh folder, so config_path leads there. Small helpers read
// and write raw bytes, which lets tests plant broken files and compare saved ones byte for byte.
// Tests of saving also list the folder, because neither a finished nor a failed save may leave
// another file beside config.json.
std::string read_all(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Creates missing parent folders, since the fixture makes none, and replaces earlier content. The
// stream is a temporary, so the bytes are flushed and the file closed when the statement ends.
void write_all(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Directory iteration has no fixed order, so comparing the result with a list is reliable only
// where a single entry is expected.
std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

// Each test gets its own profile: APPDATA and HOME point into a fresh folder.
class SettingsFile : public ::testing::Test {
  protected:
    // Must stay the first member: the others are initialised from it in declaration order, and
    // destroyed before it in reverse order.
    testing::TempDir temp;
    ScopedEnv appdata{"APPDATA", (temp.path() / "appdata").string()};
    ScopedEnv home{"HOME", (temp.path() / "home").string()};
    // Only a path; neither the file nor its folders exist until a test writes them.
    fs::path config = temp.path() / "appdata" / "VelorinTransfer" / "config.json";
    // What settings_fields gives, and settings_record writes, when no usable save folder is
    // present. It is built from the HOME value above.
    std::string default_save_dir = (temp.path() / "home" / "Downloads" / "Velorin").string();
};

TEST_F(SettingsFile, PathFollowsAppdataThenConfigHomeThenHome) {
    EXPECT_EQ(config_path(), config);
    {
        // An empty APPDATA counts as absent, so the choice passes to XDG_CONFIG_HOME. These inner
        // variables hide the fixture's values until the block ends.
        ScopedEnv empty_appdata("APPDATA", "");
        ScopedEnv xdg("XDG_CONFIG_HOME", (temp.path() / "xdg").string());
        EXPECT_EQ(config_path(), temp.path() / "xdg" / "VelorinTransfer" / "config.json");
    }
    {
        ScopedEnv no_appdata("APPDATA", std::nullopt);
        ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(config_path(),
                  temp.path() / "home" / ".config" / "VelorinTransfer" / "config.json");
    }
    // Working out the path must not create any folder.
    EXPECT_FALSE(fs::exists(temp.path() / "appdata"));
}

TEST_F(SettingsFile, NoFileGivesDefaultsAndWritesNothing) {
    const json loaded = load_config();
    // The loader itself adds no defaults: an absent file gives an empty object, and
    // settings_fields fills in the rest.
    EXPECT_EQ(loaded, json::object());

    const SettingsFields fields = settings_fields(loaded);
    EXPECT_EQ(fields.relay_url, DEFAULT_RELAY);
    EXPECT_EQ(fields.api_url, DEFAULT_API);
    EXPECT_EQ(fields.display_name, "");
    EXPECT_EQ(fields.save_dir, default_save_dir);
    EXPECT_TRUE(fields.auto_download);
    EXPECT_FALSE(fs::exists(temp.path() / "appdata"));
}

// A bad file never makes loading throw. read_config gives an empty record plus the reason, while
// load_config gives the record alone, so both are checked.
TEST_F(SettingsFile, UnusableFilesLoadAsEmptyAndSayWhy) {
    const std::string valid = R"({"display_name": "Ann"})";
    write_all(config, valid);
    ASSERT_EQ(load_config(), json({{"display_name", "Ann"}}));  // the bytes below are the cause

    // Three reasons are kept apart: valid JSON that is no object, broken JSON, and bytes that are
    // not UTF-8, where FF can never occur. An empty file exists and so counts as broken JSON,
    // unlike a missing one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[1, 2]", "it does not hold a JSON object"},
        {"5", "it does not hold a JSON object"},
        {R"("relay")", "it does not hold a JSON object"},
        {"null", "it does not hold a JSON object"},
        {R"({"display_name": "Ann")", "it is not valid JSON"},
        {R"({"display_name": "Ann",})", "it is not valid JSON"},
        {"{\"display_name\": \"An\xFFn\"}", "it is not UTF-8 text"},
        {"", "it is not valid JSON"},
    };
    for (const auto& [bytes, problem] : cases) {
        write_all(config, bytes);
        const LoadedConfig loaded = read_config(config);
        EXPECT_EQ(loaded.record, json::object()) << bytes;
        EXPECT_EQ(loaded.problem, problem) << bytes;
        EXPECT_EQ(settings_fields(load_config()).relay_url, DEFAULT_RELAY) << bytes;
    }

    // Nothing there, or a folder where the file belongs: no file to keep, so no problem.
    fs::remove(config);
    EXPECT_EQ(read_config(config).problem, "");
    // Makes a folder at the path of the file itself, which works only because the file was removed
    // above.
    fs::create_directories(config);
    EXPECT_EQ(read_config(config).record, json::object());
    EXPECT_EQ(read_config(config).problem, "");
}

TEST_F(SettingsFile, ByteOrderMarkAndLoneSurrogateEscapesAreRead) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\xEF\xBB\xBF{\"display_name\": \"Ann\"}", "Ann"},
        {R"({"display_name": "a\ud800b"})", "a\uFFFDb"},
        {R"({"display_name": "a\uDC00"})", "a\uFFFD"},
        {R"({"display_name": "\udbff\ud83d\ude00"})", "\uFFFD\U0001F600"},  // pair kept
        {R"({"display_name": "\\ud800"})", "\\ud800"},  // an escaped backslash, no escape
        {R"({"display_name": "x\ud800\n"})", "x\uFFFD\n"},
    };
    for (const auto& [bytes, name] : cases) {
        write_all(config, bytes);
        const LoadedConfig loaded = read_config(config);
        EXPECT_EQ(loaded.problem, "") << bytes;
        // The "?" default makes a lost name show up as a mismatch instead of an exception.
        EXPECT_EQ(loaded.record.value("display_name", std::string("?")), name) << bytes;
    }
    // A key outside a string is left to the parser.
    write_all(config, R"({\ud800: 1})");
    EXPECT_EQ(read_config(config).problem, "it is not valid JSON");
}

// The bad file is copied, not moved, so the original stays in place. The backup name carries the
// UTC time, and a counter starting at -2 is added when that name is taken.
TEST_F(SettingsFile, UnreadableFileIsKeptUnderAFreeNameBesideIt) {
    write_all(config, "{typo");
    // A fixed time makes the names predictable and forces the two calls below to want the same
    // one.
    const auto at = std::chrono::sys_days{std::chrono::year{2026} / 12 / 21} +
                    std::chrono::hours{1} + std::chrono::minutes{2} + std::chrono::seconds{3};
    const fs::path folder = config.parent_path();
    EXPECT_EQ(keep_unreadable_config(config, at),
              folder / "config.json.unreadable-20261221T010203Z");
    // With the plain name and -2 both taken, the next call has to go on to -3.
    write_all(folder / "config.json.unreadable-20261221T010203Z-2", "an older backup");
    EXPECT_EQ(keep_unreadable_config(config, at),
              folder / "config.json.unreadable-20261221T010203Z-3");
    EXPECT_EQ(read_all(folder / "config.json.unreadable-20261221T010203Z"), "{typo");
    EXPECT_EQ(read_all(folder / "config.json.unreadable-20261221T010203Z-2"), "an older backup");
    EXPECT_EQ(read_all(folder / "config.json.unreadable-20261221T010203Z-3"), "{typo");
    EXPECT_EQ(read_all(config), "{typo");

    // Every name taken: refused, and no backup is replaced.
    for (int n = 4; n <= 100; ++n)
        write_all(folder / ("config.json.unreadable-20261221T010203Z-" + std::to_string(n)), "b");
    // The plain name, -2 and -3 were in use and the loop filled 4 to 100. As 100 is the last
    // number tried, the call throws and does not go on to -101.
    EXPECT_THROW(keep_unreadable_config(config, at), std::runtime_error);
    EXPECT_EQ(read_all(folder / "config.json.unreadable-20261221T010203Z-100"), "b");
}

// Texts are trimmed and compared without regard to case: "0", "no", "off", "false" and blank mean
// false, while others such as "n" and "0.0" mean true. Numbers are false only at zero, and empty
// arrays and objects are true. Null is no answer at all and gives the default.
TEST_F(SettingsFile, AutoDownloadTruthTable) {
    const std::vector<std::pair<json, bool>> cases = {
        {false, false}, {0, false},      {0.0, false},          {"0", false},
        {"no", false},  {"Off", false},  {"  FALSE  ", false},  {"", false},
        {" \t", false}, {nullptr, true}, {true, true},          {1, true},
        {-1, true},     {0.5, true},     {"yes", true},         {"0.0", true},
        {"n", true},    {"on", true},    {json::array(), true}, {json::object(), true},
    };
    for (const auto& [stored, ticked] : cases) {
        EXPECT_EQ(settings_fields({{"auto_download", stored}}).auto_download, ticked)
            << stored.dump();
    }
    EXPECT_TRUE(settings_fields(json::object()).auto_download);
    // Null gives back the second argument. Passing false shows this, since the table above could
    // not tell a default of true from a fixed true.
    EXPECT_FALSE(config_bool(nullptr, false));
}

// An empty text, null and values of the wrong type all count as not stored. The display name then
// falls back to an empty text, the other three to real defaults.
TEST_F(SettingsFile, StoredTextsAndTheirFallbacks) {
    const json stored = {{"relay_url", ""},
                         {"api_url", nullptr},
                         {"display_name", false},
                         {"save_dir", json::array()}};
    SettingsFields fields = settings_fields(stored);
    EXPECT_EQ(fields.relay_url, DEFAULT_RELAY);
    EXPECT_EQ(fields.api_url, DEFAULT_API);
    EXPECT_EQ(fields.display_name, "");
    EXPECT_EQ(fields.save_dir, default_save_dir);

    // A single blank is a value: it starts as that blank and is written as the default.
    fields = settings_fields({{"relay_url", " "}, {"display_name", "  Ann "}});
    EXPECT_EQ(fields.relay_url, " ");
    EXPECT_EQ(fields.display_name, "  Ann ");
    // Trimming happens here and not on reading, so " " shrinks to nothing and is replaced by the
    // default, while "  Ann " loses only its blanks.
    const json record = settings_record(fields, json::array());
    EXPECT_EQ(record["relay_url"], DEFAULT_RELAY);
    EXPECT_EQ(record["display_name"], "Ann");
}

TEST_F(SettingsFile, RecordHasTheEightKeysTrimmedWithDefaults) {
    // Values are matched by position: four texts, then the flags. Each flag is the opposite of its
    // default, so a flag left out of the record would be noticed.
    const SettingsFields fields{
        "  https://relay.test/ ", "\thttps://api.test\n", " ", "  ", false, true, false};
    const json contacts = json::array({{{"id", "ABCDEFGHJK"}, {"name", "Bob"}}});
    const json record = settings_record(fields, contacts);
    EXPECT_EQ(record, json({{"allow_direct", false},
                            {"api_url", "https://api.test"},
                            {"auto_download", false},
                            {"contacts", contacts},
                            {"display_name", ""},
                            {"keep_in_tray", true},
                            {"relay_url", "https://relay.test/"},
                            {"save_dir", default_save_dir}}));
    // Keeping the program in the tray is chosen, never the default.
    EXPECT_FALSE(settings_fields(json::object()).keep_in_tray);
    EXPECT_TRUE(settings_fields({{"keep_in_tray", "yes"}}).keep_in_tray);
    // Direct connections are on unless turned off, and stay off once they were.
    EXPECT_TRUE(settings_fields(json::object()).allow_direct);
    EXPECT_FALSE(settings_fields({{"allow_direct", false}}).allow_direct);
    // Sends the record through settings_fields again to show that a refusal of direct connections
    // survives saving and loading.
    EXPECT_FALSE(settings_fields(record).allow_direct);

    // Completely empty texts get the defaults as well, not just blank ones.
    const json emptied = settings_record(SettingsFields{"", "", "", "", true}, json::array());
    EXPECT_EQ(emptied["relay_url"], DEFAULT_RELAY);
    EXPECT_EQ(emptied["api_url"], DEFAULT_API);
}

TEST_F(SettingsFile, TextIsSortedIndentedAsciiWithoutFinalLineBreak) {
    const json record = {
        {"relay_url", "https://r.example/a/b"},
        {"api_url", "https://a.example"},
        {"auto_download", false},
        {"display_name", "Zo\u00eb \u65e5 \U0001F600"},
        {"save_dir", "C:\\Users\\zoe\\Downloads\\Velorin"},
        {"contacts", json::array({{{"name", "Bob\t\x7f"},
                                   {"id", "ABC"},
                                   {"n", 1.5},
                                   {"tags", json::array()},
                                   {"meta", json::object()},
                                   {"Zed", nullptr},
                                   {"\u00e9a", 7}}})},
    };
    std::string expected = R"({
  "api_url": "https://a.example",
  "auto_download": false,
  "contacts": [
    {
      "Zed": null,
      "id": "ABC",
      "meta": {},
      "n": 1.5,
      "name": "Bob\t\u007f",
      "tags": [],
      "\u00e9a": 7
    }
  ],
  "display_name": "Zo\u00eb \u65e5 \ud83d\ude00",
  "relay_url": "https://r.example/a/b",
  "save_dir": "C:\\Users\\zoe\\Downloads\\Velorin"
})";
    EXPECT_EQ(config_text(record), expected);
    EXPECT_EQ(config_text(json::object()), "{}");
}

TEST_F(SettingsFile, SaveCreatesFoldersAndReadsBackUnchanged) {
    // The empty API address already becomes its default here, so the record can equal what is
    // loaded back later.
    const json record = settings_record(
        SettingsFields{"https://relay.test", "", "J\u00fcrgen \u738b", "/data/in", true},
        json::array({{{"id", "ABCDEFGHJK"}, {"created_at", 1700000000}}}));
    save_config(record);

    const std::string bytes = read_all(config);
    EXPECT_EQ(bytes, config_text(record));
    EXPECT_NE(bytes.find(R"("display_name": "J\u00fcrgen \u738b")"), std::string::npos);
    EXPECT_EQ(load_config(), record);
    EXPECT_EQ(settings_fields(load_config()).display_name, "J\u00fcrgen \u738b");
    // Any working file used during the save must be gone by now.
    EXPECT_EQ(folder_names(config.parent_path()), std::vector<std::string>{"config.json"});

    save_config(record);
    EXPECT_EQ(read_all(config), bytes);  // two saves of the same state are byte-identical
}

// settings_record builds its result from the known fields alone, so a foreign key can be read but
// does not survive a save.
TEST_F(SettingsFile, UnknownKeyLastsUntilTheFirstSave) {
    write_all(config, R"({"display_name": "Ann", "theme": "dark", "relay_url": "https://r.test"})");
    const json loaded = load_config();
    EXPECT_EQ(loaded["theme"], "dark");

    save_config(settings_record(settings_fields(loaded), json::array()));
    const json saved = load_config();
    EXPECT_FALSE(saved.contains("theme"));
    // The two known keys from the file, the contacts passed in, and five keys filled from
    // defaults.
    EXPECT_EQ(saved.size(), 8u);
    EXPECT_EQ(saved["display_name"], "Ann");
    EXPECT_EQ(saved["relay_url"], "https://r.test");
}

// Lets the process write at most `bytes` bytes into any file while it lives.
class FileSizeLimit {
  public:
    // Saves the old limit first, then ignores the signal before lowering the limit, so that no
    // write in between can end the process.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);  // get EFBIG instead of being killed
        // Only the soft limit is lowered. An ordinary process may raise it again up to the hard
        // limit, but could not undo a lowered hard limit.
        rlimit limited = old_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    // Works in reverse order: the limit is raised again before the signal gets its old handling
    // back.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    // A copy would restore the limit and the handler a second time, possibly while another limit
    // is in force.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

TEST_F(SettingsFile, FailedWriteKeepsTheOldFileWhole) {
    const json old_record = settings_record(SettingsFields{"", "", "Ann", "", true}, json::array());
    save_config(old_record);
    const std::string old_bytes = read_all(config);

    // The name grows from 3 to 4096 characters, so this text is 4093 bytes longer than the old
    // one, far beyond the 10 spare bytes allowed below.
    const json big_record =
        settings_record(SettingsFields{"", "", std::string(4096, 'x'), "", true}, json::array());
    // The outcome is kept in a flag and checked after the block, because the limit covers the
    // whole process and could also cut off test output going to a file.
    bool failed = false;
    {
        FileSizeLimit limit(old_bytes.size() + 10);
        try {
            save_config(big_record);
        } catch (const std::runtime_error&) {
            failed = true;
        }
    }
    EXPECT_TRUE(failed);
    // Writing straight into config.json would have left it truncated here; the listing below also
    // rules out a half-written leftover.
    EXPECT_EQ(read_all(config), old_bytes);
    EXPECT_EQ(folder_names(config.parent_path()), std::vector<std::string>{"config.json"});
}

TEST_F(SettingsFile, SaveFailuresReachTheCaller) {
    // A plain file takes the name of the settings folder, so the folder cannot be created and the
    // save has nowhere to write.
    write_all(temp.path() / "appdata" / "VelorinTransfer", "a file where the folder belongs");
    EXPECT_THROW(save_config(json::object()), std::exception);
}

}  // namespace
}  // namespace velorin
