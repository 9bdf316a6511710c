// SPDX-License-Identifier: Apache-2.0
// Reading a received folder path, walking a folder to send, and a folder's progress figures.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "velorin/files/folder_walk.hpp"
#include "velorin/files/relative_path.hpp"
#include "velorin/session/folder_progress.hpp"

namespace velorin {
namespace {

namespace fs = std::filesystem;

// Writes the parsed parts as one path, each folder followed by "/", so that a table row can state
// the whole result as a single string.
std::string joined(const TreePlace& place) {
    std::string text;
    for (const std::string& folder : place.folders)
        text += folder + "/";
    return text + place.filename;
}

// Joins copies with slashes and puts none at the ends: "d" three times gives "d/d/d".
std::string repeated(const std::string& part, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += (i == 0 ? "" : "/") + part;
    return text;
}

struct PathCase {
    // The path as a peer would send it.
    std::string relative;
    std::string stored;  // empty: refused
    std::string reason;  // part of the refusal
};

// Carries no state of its own; each row arrives through GetParam().
class RelativePaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(RelativePaths, AreStoredSafelyOrRefused) {
    const PathCase& c = GetParam();
    if (c.stored.empty()) {
        try {
            parse_relative_path(c.relative, "/tmp/in");
            // Reached only if nothing was thrown. FAIL() records the failure and returns, so it is
            // not caught by the handler below.
            FAIL() << "accepted " << c.relative;
        } catch (const std::runtime_error& error) {
            // Only a part of the message is compared, so the wording around it may change.
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
        }
    } else {
        EXPECT_EQ(joined(parse_relative_path(c.relative, "/tmp/in")), c.stored);
    }
}

// The depth counts the file name: 64 parts are 63 folders and a file, and 65 are refused. Twenty
// parts of 250 characters make 5019 with their slashes, so that row stays shallow and can fail
// only on length. " .. " is not exactly "..", so it is not refused but replaced by a harmless
// name.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelativePaths,
    ::testing::Values(PathCase{"Album/2024/img 01.jpg", "Album/2024/img 01.jpg", ""},
                      PathCase{"Été/ü ñ.txt", "Été/ü ñ.txt", ""},
                      PathCase{"../x", "", "\"..\" part"}, PathCase{"a/../../x", "", "\"..\" part"},
                      PathCase{"a/./x", "", "\".\" part"}, PathCase{"/etc/x", "", "absolute"},
                      PathCase{"a//x", "", "empty part"}, PathCase{"a/x/", "", "empty part"},
                      PathCase{"", "", "empty"}, PathCase{"x.txt", "", "names no folder"},
                      // Not separators here: each becomes part of one safe name.
                      PathCase{"a\\..\\x/f", "a_.._x/f", ""}, PathCase{"C:x/f", "C_x/f", ""},
                      PathCase{"C:/x", "C_/x", ""}, PathCase{"CON/aux.txt", "_CON/_aux.txt", ""},
                      PathCase{" .. /f", "received-file/f", ""},
                      PathCase{repeated("d", 64), repeated("d", 64), ""},
                      PathCase{repeated("d", 65), "", "deeper than 64"},
                      PathCase{repeated("d", 300), "", "deeper than 64"},
                      PathCase{repeated(std::string(250, 'n'), 20), "", "longer than"}));

TEST(RelativePaths, LongPartsAreCutToTheNameLimit) {
    // One overlong part is shortened to 255 characters, whereas an overlong path as a whole is
    // refused.
    const TreePlace place = parse_relative_path(std::string(300, 'a') + "/f", "/tmp/in");
    EXPECT_EQ(place.folders.at(0), std::string(255, 'a'));
}

TEST(FolderWalk, GivesRegularFilesInNameOrderAndReportsWhatItSkips) {
    testing::TempDir root;
    const fs::path top = root.path() / "Album";
    fs::create_directories(top / "b" / "deep");
    fs::create_directories(top / "empty");
    // The temporary stream closes at the end of the statement, so the size is on disk before the
    // walk starts.
    std::ofstream(top / "c.txt") << "ccc";
    std::ofstream(top / "a.txt") << "a";
    std::ofstream(top / "b" / "deep" / "x") << "xx";
    // Lies beside the album and can be reached only through the two links, so its name in the
    // results would mean a link was followed.
    std::ofstream(root.path() / "outside.txt") << "secret";
    fs::create_symlink(root.path() / "outside.txt", top / "link.txt");
    // The link leads back to the album's parent; a walk that followed it would come round to the
    // same link again.
    fs::create_directory_symlink(root.path(), top / "loop");
    // Opening a pipe to read normally waits for a writer, so the walk has to tell it from a
    // regular file by its type.
    ASSERT_EQ(::mkfifo((top / "pipe").c_str(), 0600), 0);

    std::vector<std::string> skipped;
    // The empty last part leaves a slash at the end of the path, and such a path has an empty
    // filename(); the top name must come out as "Album" all the same.
    FolderWalk walk(top / "", [&](const std::string& line) { skipped.push_back(line); });
    EXPECT_EQ(walk.top_name(), "Album");
    std::vector<std::string> files;
    // The loop ends when next() gives no value.
    while (const auto file = walk.next())
        files.push_back(file->relative_path + "=" + std::to_string(file->size));
    // Folders and files are sorted together by name, so what is in "b" comes between "a.txt" and
    // "c.txt". The empty folder leaves no trace.
    EXPECT_EQ(files,
              (std::vector<std::string>{"Album/a.txt=1", "Album/b/deep/x=2", "Album/c.txt=3"}));
    EXPECT_EQ(skipped, (std::vector<std::string>{
                           "Skipped Album/link.txt: links are not followed.",
                           "Skipped Album/loop: links are not followed.",
                           "Skipped Album/pipe: not a regular file.",
                       }));
    // Three files of 1, 2 and 3 bytes make 6; links and the pipe add nothing.
    const FolderSummary summary = summarize_folder(top);
    EXPECT_EQ(summary.files, 3);
    EXPECT_EQ(summary.bytes, 6);
    EXPECT_THROW(FolderWalk(top / "a.txt"), std::runtime_error);
}

TEST(FolderWalk, SkipsWhatLiesDeeperThanAReceiverTakes) {
    testing::TempDir root;
    fs::path folder = root.path() / "Deep";
    fs::create_directory(folder);
    // Deep/f, Deep/d/f, Deep/d/d/f ...: only those of at most MAX_TREE_DEPTH parts are sent.
    for (std::size_t level = 1; level < MAX_TREE_DEPTH + 3; ++level) {
        std::ofstream(folder / "f") << level;
        folder /= "d";
        fs::create_directory(folder);
    }
    std::vector<std::string> skipped;
    FolderWalk walk(root.path() / "Deep",
                    [&](const std::string& line) { skipped.push_back(line); });
    std::size_t files = 0;
    while (const auto file = walk.next()) {
        // Ties the two sides together: whatever the walk gives must be accepted by the parser of
        // received paths.
        EXPECT_NO_THROW(parse_relative_path(file->relative_path, "/in")) << file->relative_path;
        ++files;
    }
    // A path may have at most MAX_TREE_DEPTH parts and the shortest here has 2, which leaves
    // MAX_TREE_DEPTH - 1 files.
    EXPECT_EQ(files, MAX_TREE_DEPTH - 1);
    // The folder that is too deep is reported once and not entered, so nothing below it adds a
    // line.
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_TRUE(skipped[0].ends_with("/d: deeper than 64 levels.")) << skipped[0];
}

// Makes an event for one file of a folder that claims 3 files and 300 bytes. The text matters as
// well as the figures, since the progress tells preparing from sending by it.
nlohmann::json file_event(const std::string& id, const std::string& text, std::int64_t done,
                          std::int64_t size) {
    return {{"id", id},
            {"direction", "send"},
            {"folder_id", "F"},
            {"folder", "Album"},
            {"folder_files", 3},
            {"folder_size", 300},
            {"relative_path", "Album/" + id},
            {"text", text},
            {"bytes_done", done},
            {"size", size}};
}

TEST(FolderProgress, AddsUpFilesUnderWayAndFinishedOnes) {
    FolderProgress progress;
    progress.update("transfer", file_event("a", "Preparing a: 50%", 50, 100), 0.0);
    EXPECT_EQ(progress.figures(1.0).bytes_done, 0);  // hashing moves nothing yet
    progress.update("transfer", file_event("a", "Sent a.", 100, 100), 1.0);
    progress.update("transfer", file_event("b", "Streamed b: 50%", 50, 100), 1.5);
    progress.update("error", file_event("c", "File send failed: x", 0, 100), 1.8);
    const FolderFigures figures = progress.figures(2.0);
    EXPECT_EQ(figures.name, "Album");
    EXPECT_EQ(figures.files, 3);
    EXPECT_EQ(figures.files_done, 1);
    EXPECT_EQ(figures.files_failed, 1);
    // The finished file's 100 bytes and 50 of the one under way. The failed file adds none.
    EXPECT_EQ(figures.bytes_done, 150);
    EXPECT_EQ(figures.percent, 50);
    // 150 bytes in the 2 seconds since the first update make 75 a second, so the 150 still missing
    // of 300 take 2 seconds more.
    EXPECT_EQ(figures.rate_bps, 75);
    EXPECT_EQ(figures.eta_seconds, 2);
    EXPECT_EQ(figures.in_progress, std::vector<std::string>{"Album/b"});
    // An event whose own id equals its folder_id, with none of the other folder fields, belongs to
    // no folder.
    EXPECT_FALSE(folder_of_file_event({{"id", "F"}, {"folder_id", "F"}}));
    EXPECT_EQ(folder_of_file_event(file_event("a", "", 0, 0)), "F");
}

// A peer's offers claim the folder's figures. Claims too large for any folder are cut (2^62 bytes
// times 100 would overflow), claims too small rise to what arrived, and the per cent stays
// within 0 to 100.
TEST(FolderProgress, ClaimedFiguresAreClampedToWhatCanArrive) {
    struct Case {
        const char* what;
        std::int64_t files, size;  // claimed
        std::int64_t done;         // bytes of the file under way
        // What the clamped figures must come to.
        std::int64_t figures_files, figures_size, percent;
    };
    const std::int64_t huge = std::int64_t{1} << 62;
    // In the third row 100 + 90 = 190 bytes arrived against a claim of 10, so the size rises to
    // 190 and the per cent is 100. In the second, two files were seen against a claim of one, and
    // 150 of 300 bytes make 50.
    for (const Case& c : {
             Case{"size beyond any folder", 3, huge, std::int64_t{1} << 52, 3, MAX_FOLDER_BYTES,
                  50},
             Case{"fewer files than arrive", 1, 300, 50, 2, 300, 50},
             Case{"smaller than what arrived", 3, 10, 90, 3, 190, 100},
             Case{"a billion billion files", 1'000'000'000'000'000'000, 300, 50, MAX_FOLDER_FILES,
                  300, 50},
         }) {
        SCOPED_TRACE(c.what);
        FolderProgress progress;
        nlohmann::json done = file_event("a", "Sent a.", 100, 100);
        // The bytes done may be far above the file's own size of 100; the first row needs them
        // counted in full to reach 50 per cent.
        nlohmann::json going = file_event("b", "Streamed b: 1%", c.done, 100);
        // Goes through pointers so that the claims are written into both events and not into
        // copies.
        for (nlohmann::json* event : {&done, &going}) {
            (*event)["folder_files"] = c.files;
            (*event)["folder_size"] = c.size;
        }
        progress.update("transfer", done, 0.0);
        progress.update("transfer", going, 1.0);
        const FolderFigures figures = progress.figures(2.0);
        EXPECT_EQ(figures.files, c.figures_files);
        EXPECT_EQ(figures.size, c.figures_size);
        EXPECT_EQ(figures.percent, c.percent);
        // Holds also where the size was raised to exactly what arrived and nothing is left to wait
        // for.
        EXPECT_GE(figures.eta_seconds, 0);
    }
}

}  // namespace
}  // namespace velorin
