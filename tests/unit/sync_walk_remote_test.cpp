// The remote walk's rules on what a drive may answer, with the listings given as data: a drive
// that names entries outside the folder listed, repeats itself, or loses a folder mid-walk.
#include <gtest/gtest.h>

#include <map>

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

}  // namespace
