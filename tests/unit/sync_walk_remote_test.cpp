// The remote walk's rules on what a drive may answer, with the listings given as data: a drive
// that names entries outside the folder listed, repeats itself, or loses a folder mid-walk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "sync/paths.hpp"
#include "sync/walk.hpp"

namespace {

using namespace homvale;
using namespace homvale::sync;

struct Drive {
    std::map<std::string, std::vector<ListedEntry>> folders;
    std::vector<std::string> asked;
    FolderLister lister() {
        return [this](const std::string& f) -> Result<std::vector<ListedEntry>> {
            asked.push_back(f);
            auto it = folders.find(f);
            if (it == folders.end()) return AppError::not_found();
            return it->second;
        };
    }
};

ListedEntry file(std::string p, std::uint64_t size = 1) { return ListedEntry{std::move(p), false, size, 100}; }
ListedEntry dir(std::string p) { return ListedEntry{std::move(p), true, std::nullopt, std::nullopt}; }

TEST(sync_walk, remote_walk_takes_direct_children_and_drops_ignored_names) {
    Drive d;
    d.folders["/Z"] = {file("/Z/a"), dir("/Z/d"), dir("/Z/d"), file("/Z/Thumbs.db"), dir("/Z/.homvale-x"),
                       dir("/Z/gone")};
    d.folders["/Z/d"] = {file("/Z/d/b", 2)};
    auto w = walk_remote("/Z/", d.lister());
    ASSERT_TRUE(w.ok());
    std::map<std::string, bool> got;
    for (const auto& [k, e] : w->entries) got[k] = e.is_dir;
    EXPECT_EQ(got, (std::map<std::string, bool>{{"/Z/a", false}, {"/Z/d", true}, {"/Z/d/b", false}, {"/Z/gone", true}}));
    EXPECT_EQ(w->entries.at("/Z/d/b").name, "b");
    EXPECT_EQ(w->unlisted, (KeySet{"/Z/gone"}));
    EXPECT_FALSE(w->zone_missing);
    EXPECT_EQ(d.asked.size(), 3u);  // /Z, /Z/d, /Z/gone: each once
}

// An entry that is not a direct child with a plain name means the listing is not the folder's:
// taken without it, the folder would read as emptied. Nothing of the walk is kept.
TEST(sync_walk, a_listing_naming_anything_but_direct_children_ends_the_walk) {
    struct Case {
        std::string folder;
        ListedEntry stray;
    };
    const std::vector<Case> cases = {
        {"/Z", file("/Z/d/sneaky")}, {"/Z", file("/Z2/x")}, {"/Z", file("/Z/..")},
        {"/Z", file("/Z/")},         {"/Z", file("/elsewhere")},
        {"/Z/d", dir("/Z")},  // a folder naming its parent
    };
    for (const auto& c : cases) {
        Drive d;
        d.folders["/Z"] = {file("/Z/a"), dir("/Z/d")};
        d.folders["/Z/d"] = {file("/Z/d/b")};
        d.folders[c.folder].push_back(c.stray);
        auto w = walk_remote("/Z", d.lister());
        ASSERT_FALSE(w.ok()) << c.stray.path;
        EXPECT_EQ(w.error().kind(), ErrorKind::Protocol) << c.stray.path;
        EXPECT_NE(w.error().text().find("« " + c.folder + " »"), std::string::npos) << w.error().text();
    }
}

TEST(sync_walk, remote_walk_reports_a_missing_zone_and_stops_on_other_errors) {
    Drive d;
    auto w = walk_remote("/Z", d.lister());
    ASSERT_TRUE(w.ok());
    EXPECT_TRUE(w->zone_missing);
    EXPECT_TRUE(w->entries.empty());

    auto failing = walk_remote("/Z", [](const std::string&) -> Result<std::vector<ListedEntry>> {
        return AppError::unauthorized();
    });
    ASSERT_FALSE(failing.ok());
    EXPECT_EQ(failing.error().kind(), ErrorKind::Unauthorized);
}

TEST(sync_walk, a_drive_listing_ever_deeper_folders_ends_the_walk) {
    std::size_t listed = 0;
    auto endless = walk_remote("/Z", [&](const std::string& f) -> Result<std::vector<ListedEntry>> {
        ++listed;
        return std::vector<ListedEntry>{dir(f + "/d")};
    });
    ASSERT_FALSE(endless.ok());
    EXPECT_EQ(endless.error().kind(), ErrorKind::Protocol);
    EXPECT_EQ(listed, kMaxRemoteDepth + 1);  // the zone and 128 levels below it

    // Exactly as deep as allowed is fine, below the root zone too.
    std::size_t depth = 0;
    auto deep = walk_remote("/", [&](const std::string& f) -> Result<std::vector<ListedEntry>> {
        if (++depth == kMaxRemoteDepth) return std::vector<ListedEntry>{file(f + "/fin")};
        return std::vector<ListedEntry>{dir((f == "/" ? "" : f) + "/d")};
    });
    ASSERT_TRUE(deep.ok()) << deep.error().message();
    EXPECT_EQ(deep->entries.size(), kMaxRemoteDepth);
}


// A drive that lists a folder again below itself (a link followed back up) is stopped at the
// first repeat; one that lists ever more entries is stopped at the whole walk's bound. Both end
// with Protocol naming the folder. Folders alone that look alike ("a/a/a") are no loop.
TEST(sync_walk, a_looping_or_endless_drive_tree_ends_the_walk_naming_the_folder) {
    // Each folder lists the same files and a folder "boucle" leading back to it.
    std::size_t listed = 0;
    auto loop = walk_remote("/Z", [&](const std::string& f) -> Result<std::vector<ListedEntry>> {
        ++listed;
        std::vector<ListedEntry> out{dir(f + "/boucle")};
        for (int i = 0; i < 3; ++i) out.push_back(file(f + "/f" + std::to_string(i), 10 + i));
        return out;
    });
    ASSERT_FALSE(loop.ok());
    EXPECT_EQ(loop.error().kind(), ErrorKind::Protocol);
    EXPECT_EQ(loop.error().text(),
              "arborescence du drive en boucle : « /Z/boucle » liste le même contenu que « /Z »");
    EXPECT_EQ(listed, 2u);

    // The loop two levels up, below the root zone.
    auto far = walk_remote("/", [&](const std::string& f) -> Result<std::vector<ListedEntry>> {
        const std::string base = f == "/" ? "" : f;
        if (f.ends_with("/b")) return std::vector<ListedEntry>{dir(base + "/a"), file(base + "/x")};
        if (f == "/" || f.ends_with("/a")) return std::vector<ListedEntry>{dir(base + "/b"), file(base + "/y")};
        return AppError::not_found();
    });
    ASSERT_FALSE(far.ok());
    EXPECT_EQ(far.error().text(), "arborescence du drive en boucle : « /b/a » liste le même contenu que « / »");

    // Folders alone, named alike, made within one second: walked to the end.
    auto alike = walk_remote("/Z", [&](const std::string& f) -> Result<std::vector<ListedEntry>> {
        if (path_depth(f) > 5) return std::vector<ListedEntry>{};
        return std::vector<ListedEntry>{ListedEntry{f + "/a", true, std::nullopt, 100}};
    });
    ASSERT_TRUE(alike.ok()) << alike.error().message();
    EXPECT_EQ(alike->entries.size(), 5u);

    // Ever more entries, or ever longer names (each level unlike the one above): the walk stops
    // at the bound, never past it.
    std::size_t asked = 0;
    auto many = walk_remote("/Z", [&](const std::string& f) -> Result<std::vector<ListedEntry>> {
        ++asked;
        std::vector<ListedEntry> out;
        for (int i = 0; i < 100'000; ++i)
            out.push_back(i == 0 ? dir(f + "/d") : file(f + "/" + std::to_string(i), path_depth(f)));
        return out;
    });
    ASSERT_FALSE(many.ok());
    EXPECT_EQ(many.error().kind(), ErrorKind::Protocol);
    EXPECT_THAT(many.error().text(),
                ::testing::StartsWith("arborescence du drive trop grande (plus de 1000000 entrées) : /Z/d"));
    EXPECT_EQ(asked, kMaxRemoteWalkEntries / 100'000 + 1);
    const std::string long_name(100'000, 'n');
    auto longer = walk_remote("/Z", [&](const std::string& f) -> Result<std::vector<ListedEntry>> {
        std::vector<ListedEntry> out{dir(f + "/d")};
        for (int i = 0; i < 100; ++i) out.push_back(file(f + "/" + std::to_string(i) + long_name, path_depth(f)));
        return out;
    });
    ASSERT_FALSE(longer.ok());
    EXPECT_THAT(longer.error().text(),
                ::testing::MatchesRegex("arborescence du drive trop grande \\(plus de 64 Mio de chemins\\) : /Z(/d)+"));
}

// A drive name that is not UTF-8 is set aside: never taken, never listed.
TEST(sync_walk, remote_names_that_are_not_utf8_are_set_aside) {
    Drive d;
    ListedEntry odd_file = file("/Z/caf\xEF\xBF\xBD.txt");
    odd_file.name_not_utf8 = true;
    ListedEntry odd_dir = dir("/Z/r\xEF\xBF\xBDpertoire");
    odd_dir.name_not_utf8 = true;
    d.folders["/Z"] = {file("/Z/a"), odd_file, odd_dir};
    auto w = walk_remote("/Z", d.lister());
    ASSERT_TRUE(w.ok()) << w.error().message();
    EXPECT_EQ(w->entries.size(), 1u);
    EXPECT_EQ(w->unreadable_names, (KeySet{"/Z/caf\xEF\xBF\xBD.txt", "/Z/r\xEF\xBF\xBDpertoire"}));
    EXPECT_EQ(d.asked, std::vector<std::string>{"/Z"});
}

}  // namespace
