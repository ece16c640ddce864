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
    for (const auto& [k, e] : w->entries) got[std::string(k)] = e.is_dir;
    EXPECT_EQ(got, (std::map<std::string, bool>{{"/Z/a", false}, {"/Z/d", true}, {"/Z/d/b", false}, {"/Z/gone", true}}));
    EXPECT_EQ(w->entries.at("/Z/d/b").size, 2u);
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
    std::string deepest = "/Z";
    for (std::size_t i = 0; i < kMaxRemoteDepth; ++i) deepest += "/d";
    EXPECT_EQ(endless.error(), zone_too_large("/Z", WalkLimit::Depth, deepest));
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


// A drive that lists a folder again below itself (a link followed back up) is stopped once a
// listing repeats three of its ancestors', with Protocol naming the folders; one that lists ever
// more entries is stopped at the whole walk's bound, naming the folder. Sound trees that repeat
// a listing fewer times down a chain (copies, archives of one date), or folders alone that look
// alike ("a/a/a"), are walked to the end.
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
              "arborescence du drive en boucle : « /Z/boucle/boucle/boucle » liste le même contenu que "
              "« /Z/boucle/boucle », « /Z/boucle » et « /Z »");
    EXPECT_EQ(listed, kLoopRepeats + 1);

    // A link two levels up, below the root zone: every other level repeats.
    auto far = walk_remote("/", [&](const std::string& f) -> Result<std::vector<ListedEntry>> {
        const std::string base = f == "/" ? "" : f;
        if (f.ends_with("/b")) return std::vector<ListedEntry>{dir(base + "/a"), file(base + "/x")};
        if (f == "/" || f.ends_with("/a")) return std::vector<ListedEntry>{dir(base + "/b"), file(base + "/y")};
        return AppError::not_found();
    });
    ASSERT_FALSE(far.ok());
    EXPECT_EQ(far.error().text(), "arborescence du drive en boucle : « /b/a/b/a/b/a » liste le même contenu que "
                                  "« /b/a/b/a », « /b/a » et « / »");

    // A listing repeated down a chain of `chain` folders, "d" in "d", each holding "f.txt" of one
    // size and date (copies whose tags and times do not tell them apart), the last one empty.
    for (std::size_t chain = 1; chain <= kLoopRepeats; ++chain) {
        SCOPED_TRACE(chain);
        auto copies = walk_remote("/Z", [&](const std::string& f) -> Result<std::vector<ListedEntry>> {
            if (path_depth(f) > chain) return std::vector<ListedEntry>{};
            return std::vector<ListedEntry>{file(f + "/f.txt", 5), ListedEntry{f + "/d", true, std::nullopt, 100}};
        });
        ASSERT_TRUE(copies.ok()) << copies.error().message();
        EXPECT_EQ(copies->entries.size(), 2 * chain);
    }

    // Folders alone, named alike, made within one second: walked to the end.
    auto alike = walk_remote("/Z", [&](const std::string& f) -> Result<std::vector<ListedEntry>> {
        if (path_depth(f) > 5) return std::vector<ListedEntry>{};
        return std::vector<ListedEntry>{ListedEntry{f + "/a", true, std::nullopt, 100}};
    });
    ASSERT_TRUE(alike.ok()) << alike.error().message();
    EXPECT_EQ(alike->entries.size(), 5u);

    // Ever more entries, or ever longer names (each level unlike the one above): the walk stops
    // at the bound, never past it, with the zone's own message.
    std::size_t asked = 0;
    auto many = walk_remote("/Z", [&](const std::string& f) -> Result<std::vector<ListedEntry>> {
        ++asked;
        std::vector<ListedEntry> out;
        for (int i = 0; i < 100'000; ++i)
            out.push_back(i == 0 ? dir(f + "/d") : file(f + "/" + std::to_string(i), path_depth(f)));
        return out;
    });
    ASSERT_FALSE(many.ok());
    EXPECT_EQ(many.error(), zone_too_large("/Z", WalkLimit::Entries, "/Z/d/d/d/d/d/d/d/d/d/d"));
    EXPECT_EQ(asked, kMaxRemoteWalkEntries / 100'000 + 1);
    const std::string long_name(100'000, 'n');
    std::string last;
    auto longer = walk_remote("/Z", [&](const std::string& f) -> Result<std::vector<ListedEntry>> {
        last = f;
        std::vector<ListedEntry> out{dir(f + "/d")};
        for (int i = 0; i < 100; ++i) out.push_back(file(f + "/" + std::to_string(i) + long_name, path_depth(f)));
        return out;
    });
    ASSERT_FALSE(longer.ok());
    EXPECT_EQ(longer.error(), zone_too_large("/Z", WalkLimit::PathBytes, last));
    EXPECT_GT(path_depth(last), 20u);
    // Tags are kept with the paths, and count with them.
    const std::string long_tag = "\"" + std::string(1000, 't') + "\"";
    auto tagged = walk_remote("/Z", [&](const std::string& f) -> Result<std::vector<ListedEntry>> {
        last = f;
        std::vector<ListedEntry> out{dir(f + "/d")};
        for (int i = 0; i < 5000; ++i) {
            out.push_back(file(f + "/" + std::to_string(i), path_depth(f)));
            out.back().etag = long_tag;
        }
        return out;
    });
    ASSERT_FALSE(tagged.ok());
    EXPECT_EQ(tagged.error(), zone_too_large("/Z", WalkLimit::PathBytes, last));
    EXPECT_GT(path_depth(last), 40u);
}

// The walk's own limits read as what they are: the zone holds more than the pass takes, and what
// to do about it, naming the figure and the folder reached. Not the text of an unreadable reply.
TEST(sync_walk, a_zone_past_the_walk_limits_says_so_and_what_to_do) {
    struct Case {
        WalkLimit limit;
        const char* holds;
    };
    const std::vector<Case> cases = {
        {WalkLimit::Entries, "plus de 1\u00a0000\u00a0000 éléments"},
        {WalkLimit::PathBytes, "des chemins et étiquettes de plus de 256\u00a0Mio au total"},
        {WalkLimit::Depth, "des dossiers sur plus de 128 niveaux"},
    };
    for (const auto& c : cases) {
        const AppError e = zone_too_large("/Projets", c.limit, "/Projets/archives/2019");
        EXPECT_EQ(e.kind(), ErrorKind::Other);
        EXPECT_EQ(e.message(), std::string("Zone trop grande pour être synchronisée : « /Projets » contient ") + c.holds +
                                   ", plus que Homvale ne synchronise (limite atteinte dans « /Projets/archives/2019 »). "
                                   "Choisissez une zone plus petite ou l'un de ses sous-dossiers.");
    }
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
