// The local walk on a real folder: what it records, what it holds off, and when it stops.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "sync/transfer.hpp"
#include "sync/walk.hpp"

namespace {

namespace fs = std::filesystem;
using namespace homvale;
using namespace homvale::sync;
using homvale::testing::TempDir;
using homvale::testing::write_file;

// Sets access and modification time to the same whole second, negative values included.
void set_mtime(const fs::path& p, std::int64_t secs) {
    timeval tv[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
    ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

// One walk over names of every kind. Regular files and folders become entries with size and time.
// The ignored names (a .DS_Store, a partial file, a "._" file, the owner marker) are left out.
// Links and the FIFO are listed as occupied instead, and the name that is not UTF-8 appears
// nowhere.
TEST(sync_walk, local_walk_records_files_and_folders_and_holds_off_links) {
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    const fs::path outside = tmp.path() / "outside";
    write_file(outside / "secret.txt", "x");
    write_file(root / "a.txt", "hello");
    write_file(root / "sub" / "deep" / "b.txt", "bb");
    write_file(root / ".DS_Store", "x");
    write_file(root / "c.pdf.homvale-part", "x");
    write_file(root / "._c.pdf", "x");
    write_file(root / ".homvale-owner", "{}");
    write_file(root / "old.txt", "o");
    // A year before the epoch; the expected "1@0" shows the walk records such a time as 0.
    set_mtime(root / "old.txt", -86400 * 365);
    set_mtime(root / "a.txt", 1700000000);
    fs::create_symlink(outside, root / "linked-dir");
    fs::create_symlink(outside / "secret.txt", root / "linked-file");
    fs::create_symlink(root / "a.txt", root / "sub" / "inner-link");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    write_file(root / "bad-\xff-name.txt", "x");  // not UTF-8

    auto tree = LocalTree::open(root, "/Z");
    ASSERT_TRUE(tree.ok());
    auto walk = walk_local(*tree);
    ASSERT_TRUE(walk.ok()) << walk.error().message();

    std::map<std::string, std::string> seen;
    for (const auto& [k, e] : walk->entries)
        seen[std::string(k)] = e.is_dir ? "dir" : std::to_string(e.size) + "@" + std::to_string(e.mtime);
    EXPECT_EQ(seen, (std::map<std::string, std::string>{{"/Z/a.txt", "5@1700000000"},
                                                        {"/Z/old.txt", "1@0"},
                                                        {"/Z/sub", "dir"},
                                                        {"/Z/sub/deep", "dir"},
                                                        {"/Z/sub/deep/b.txt", std::to_string(2) + "@" +
                                                                                  std::to_string(walk->entries["/Z/sub/deep/b.txt"].mtime)}}));
    // Held off rather than entered: a link to a folder, a link to a file, a link inside a
    // subfolder, and the FIFO.
    EXPECT_EQ(walk->occupied, (KeySet{"/Z/linked-dir", "/Z/linked-file", "/Z/sub/inner-link", "/Z/pipe"}));
}

// The root may itself be reached through a link, and zone "/" yields keys like "/f" with a single
// slash.
TEST(sync_walk, zone_root_gives_single_slash_keys_and_a_linked_root_counts) {
    TempDir tmp;
    write_file(tmp.path() / "real" / "f", "1");
    fs::create_symlink(tmp.path() / "real", tmp.path() / "root-link");
    auto tree = LocalTree::open(tmp.path() / "root-link", "/");
    ASSERT_TRUE(tree.ok());
    auto walk = walk_local(*tree);
    ASSERT_TRUE(walk.ok());
    EXPECT_EQ(walk->entries.count("/f"), 1u);
}

// A missing root fails at open, with the message that pauses syncing until the folder returns.
TEST(sync_walk, missing_root_pauses_the_pass) {
    TempDir tmp;
    auto tree = LocalTree::open(tmp.path() / "gone", "/Z");
    ASSERT_FALSE(tree.ok());
    EXPECT_EQ(tree.error().text(), "Dossier local introuvable : " + (tmp.path() / "gone").string() +
                                       ". La synchronisation est en pause tant qu'il n'est pas de retour.");
}

// locate with creation on makes missing folders, as n1/n2 shows. It refuses to pass a link on the
// way, with ErrorKind::Other and a message that starts with the given words followed by the link's
// path.
TEST(sync_walk, locate_never_passes_through_a_link) {
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    fs::create_directories(root);
    fs::create_directories(tmp.path() / "outside");
    fs::create_symlink(tmp.path() / "outside", root / "ln");
    auto tree = LocalTree::open(root, "/Z");
    ASSERT_TRUE(tree.ok());
    auto at = tree->locate("/Z/ln/x.txt", true, "création de");
    ASSERT_FALSE(at.ok());
    EXPECT_EQ(at.error().kind(), ErrorKind::Other);
    EXPECT_NE(at.error().text().find("création de " + (root / "ln").string() + " : "), std::string::npos)
        << at.error().text();
    auto made = tree->locate("/Z/n1/n2/x.txt", true, "création de");
    ASSERT_TRUE(made.ok());
    EXPECT_TRUE(fs::is_directory(root / "n1" / "n2"));
    EXPECT_TRUE(fs::is_empty(tmp.path() / "outside"));
}

}  // namespace

namespace {

// The sweep of stale partial files takes only what the pass itself makes: the partial file of a
// name it syncs, long names' shortened form included; another program's file with that ending
// (the "download a copy" command's temporary, a partial name of an ignored name) stays.
TEST(sync_walk, the_sweep_removes_only_the_passes_own_partial_files) {
    // Every case is written as a file and walked twice: Keep must leave them all in place, and
    // Remove must take exactly those marked swept.
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    const std::string long_name(250, 'l');
    struct Case {
        std::string name;
        bool swept;
    };
    // Swept are the partial files of names the pass syncs: in the root or a subfolder, the
    // shortened partial of a long name, and a dotfile's. Kept are names ending twice in the
    // suffix, the partial of an ignored name such as .DS_Store or a "~$" file, and the bare
    // suffix.
    const std::vector<Case> cases = {
        {"rapport.pdf.homvale-part", true},
        {"sub/note.txt.homvale-part", true},
        {partial_name_for(long_name + ".txt"), true},
        {".bashrc.homvale-part", true},
        {".3f2a9c01d4e5b6a7.homvale-part.homvale-part", false},
        {"a.homvale-part.homvale-part", false},
        {".DS_Store.homvale-part", false},
        {"~$lettre.docx.homvale-part", false},
        {".homvale-part", false},
    };
    for (const auto& c : cases) write_file(root / c.name, "x");
    fs::create_directories(root / "dossier.homvale-part");  // not a file: never removed

    auto tree = LocalTree::open(root, "/Z");
    ASSERT_TRUE(tree.ok());
    ASSERT_TRUE(walk_local(*tree, StalePartials::Keep).ok());
    for (const auto& c : cases) EXPECT_TRUE(fs::exists(root / c.name)) << c.name;
    auto walk = walk_local(*tree, StalePartials::Remove);
    ASSERT_TRUE(walk.ok()) << walk.error().message();
    for (const auto& c : cases) {
        EXPECT_EQ(!fs::exists(root / c.name), c.swept) << c.name;
        const auto slash = c.name.rfind('/');
        // own_partial_name, given only the last segment, must agree with the sweep for every case.
        EXPECT_EQ(own_partial_name(slash == std::string::npos ? c.name : c.name.substr(slash + 1)), c.swept) << c.name;
    }
    EXPECT_TRUE(fs::is_directory(root / "dossier.homvale-part"));
}

}  // namespace
