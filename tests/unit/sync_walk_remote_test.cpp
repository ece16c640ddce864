// The remote walk's rules on what a drive may answer, with the listings given as data: a drive
// that names entries outside the folder listed, loops back up, or loses a folder mid-walk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "sync/local_tree.hpp"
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
    // Each level unlike the one above: past the depth limit, the zone is too large.
    std::size_t listed = 0;
    auto endless = walk_remote("/Z", [&](const std::string& f) -> Result<std::vector<ListedEntry>> {
        ++listed;
        return std::vector<ListedEntry>{dir(f + "/d" + std::to_string(path_depth(f)))};
    });
    ASSERT_FALSE(endless.ok());
    std::string deepest = "/Z";
    for (std::size_t i = 1; i <= kMaxRemoteDepth; ++i) deepest += "/d" + std::to_string(i);
    EXPECT_EQ(endless.error(), zone_too_large("/Z", WalkLimit::Depth, deepest));
    EXPECT_EQ(listed, kMaxRemoteDepth + 1);  // the zone and 128 levels below it

    // Exactly as deep as allowed is fine, below the root zone too.
    std::size_t depth = 0;
    auto deep = walk_remote("/", [&](const std::string& f) -> Result<std::vector<ListedEntry>> {
        if (++depth == kMaxRemoteDepth + 1) return std::vector<ListedEntry>{file(f + "/fin")};
        return std::vector<ListedEntry>{dir((f == "/" ? "" : f) + "/d" + std::to_string(depth))};
    });
    ASSERT_TRUE(deep.ok()) << deep.error().message();
    EXPECT_EQ(deep->entries.size(), kMaxRemoteDepth + 1);
    EXPECT_TRUE(deep->looping.empty());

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

// Listings given by the folder's path (and the prefix of its children's), the same for every
// folder below a link back up.
using Shape = std::function<Result<std::vector<ListedEntry>>(const std::string& folder, const std::string& base)>;

struct Walked {
    Result<RemoteWalk> walk;
    std::size_t listings = 0;
};

Walked walk_shape(const std::string& zone, const Shape& shape) {
    Walked out{RemoteWalk{}, 0};
    out.walk = walk_remote(zone, [&](const std::string& f) {
        ++out.listings;
        return shape(f, f == "/" ? std::string() : f);
    });
    return out;
}

std::map<std::string, bool> kinds(const RemoteWalk& w) {
    std::map<std::string, bool> got;
    for (const auto& [k, e] : w.entries) got[std::string(k)] = e.is_dir;
    return got;
}

std::vector<std::string> looping_keys(const RemoteWalk& w) {
    std::vector<std::string> out;
    for (const auto& [k, _] : w.looping) out.push_back(k);
    return out;
}

// What the pass says of a folder left aside that repeats `above`.
std::string loop_message(const std::string& folder, const std::string& above) {
    return "« " + folder + " » liste le même contenu que « " + above +
           " », au-dessus de lui : un lien du drive qui y ramène, ou des copies rangées les unes dans les autres. "
           "Laissé de côté, rien n'y est synchronisé. Supprimez ce lien sur le drive, ou rangez ces copies côte à "
           "côte, ou choisissez une zone qui ne le contient pas.";
}

// A drive that lists a folder again below itself (a link followed back up) repeats a listing down
// a chain further than copies do, or goes past the walk's limits inside such a chain: the folder
// where the loop begins is left aside, with everything below it, naming the folder it repeats and
// what to do; the rest of the zone is kept.
TEST(sync_walk, a_loop_is_left_aside_and_the_rest_of_the_zone_kept) {
    struct Case {
        const char* label;
        std::string zone;
        Shape shape;
        std::map<std::string, bool> kept;
        std::vector<std::string> looping;
        std::string above;  // the folder the first loop repeats
        std::size_t most_listings;
    };
    const std::vector<Case> cases = {
        // Every folder lists the same files and a folder "boucle" leading back to it.
        {"link to the zone", "/Z",
         [](const std::string&, const std::string& b) -> Result<std::vector<ListedEntry>> {
             return std::vector<ListedEntry>{dir(b + "/boucle"), file(b + "/f0", 10), file(b + "/f1", 11)};
         },
         {{"/Z/f0", false}, {"/Z/f1", false}},
         {"/Z/boucle"},
         "/Z",
         kLoopRepeats + 1},
        // A link two levels up, below the root zone: every other level repeats; the link is /b/a.
        {"link two levels up", "/",
         [](const std::string& f, const std::string& b) -> Result<std::vector<ListedEntry>> {
             if (f.ends_with("/b")) return std::vector<ListedEntry>{dir(b + "/a"), file(b + "/x")};
             return std::vector<ListedEntry>{dir(b + "/b"), file(b + "/y")};
         },
         {{"/b", true}, {"/y", false}, {"/b/x", false}},
         {"/b/a"},
         "/",
         2 * kLoopRepeats + 1},
        // A link beside a folder of 20,000 files, walked again at every level before the link.
        {"link beside a large folder", "/Z",
         [](const std::string& f, const std::string& b) -> Result<std::vector<ListedEntry>> {
             if (f.ends_with("/gros")) {
                 std::vector<ListedEntry> out;
                 for (int i = 0; i < 20'000; ++i) out.push_back(file(b + "/" + std::to_string(i)));
                 return out;
             }
             return std::vector<ListedEntry>{dir(b + "/boucle"), dir(b + "/gros")};
         },
         [] {
             std::map<std::string, bool> kept{{"/Z/gros", true}};
             for (int i = 0; i < 20'000; ++i) kept["/Z/gros/" + std::to_string(i)] = false;
             return kept;
         }(),
         {"/Z/boucle"},
         "/Z",
         2 * kLoopRepeats + 2},
        // Two ways back to the zone: each is left aside where it begins, found by its own
        // repeats, whichever way the repeats take below it.
        {"one loop reached twice", "/Z",
         [](const std::string& f, const std::string& b) -> Result<std::vector<ListedEntry>> {
             if (f.ends_with("/a")) return std::vector<ListedEntry>{file(b + "/f1"), dir(b + "/boucle")};
             if (f.ends_with("/b")) return std::vector<ListedEntry>{file(b + "/f2"), dir(b + "/retour")};
             return std::vector<ListedEntry>{dir(b + "/a"), dir(b + "/b")};
         },
         {{"/Z/a", true}, {"/Z/a/f1", false}, {"/Z/b", true}, {"/Z/b/f2", false}},
         {"/Z/b/retour", "/Z/a/boucle"},
         "/Z",
         4 * kLoopRepeats + 2},
        // A link beside a folder of 400,000 files: the entries the walk takes run out on the
        // third turn, before the repeats tell.
        {"link beside a folder past the bounds", "/Z",
         [](const std::string& f, const std::string& b) -> Result<std::vector<ListedEntry>> {
             if (f.ends_with("/gros")) {
                 std::vector<ListedEntry> out;
                 for (int i = 0; i < 400'000; ++i) out.push_back(file(b + "/" + std::to_string(i)));
                 return out;
             }
             return std::vector<ListedEntry>{dir(b + "/boucle"), dir(b + "/gros")};
         },
         [] {
             std::map<std::string, bool> kept{{"/Z/gros", true}};
             for (int i = 0; i < 400'000; ++i) kept["/Z/gros/" + std::to_string(i)] = false;
             return kept;
         }(),
         {"/Z/boucle"},
         "/Z",
         6},
        // A link ten levels up, further than the repeats look: the walk's depth runs out inside
        // the chain. Each folder "lN" lists "lN+1"; the one after "l9" lists as the zone.
        {"link ten levels up", "/Z",
         [](const std::string& f, const std::string& b) -> Result<std::vector<ListedEntry>> {
             const std::string_view name = key_name(f);
             const int n = name == "Z" ? 0 : name[1] - '0';
             return std::vector<ListedEntry>{dir(b + "/l" + std::to_string((n + 1) % 10)),
                                             file(b + "/x" + std::to_string(n))};
         },
         [] {
             std::map<std::string, bool> kept{{"/Z/x0", false}};
             std::string at = "/Z";
             for (int i = 1; i < 10; ++i) {
                 at += "/l" + std::to_string(i);
                 kept[at] = true;
                 kept[at + "/x" + std::to_string(i)] = false;
             }
             return kept;
         }(),
         {"/Z/l1/l2/l3/l4/l5/l6/l7/l8/l9/l0"},
         "/Z",
         kMaxRemoteDepth + 1},
        // Folders alone that loop ("d" listing "d" again without end).
        {"a folder alone", "/Z",
         [](const std::string&, const std::string& b) -> Result<std::vector<ListedEntry>> {
             return std::vector<ListedEntry>{dir(b + "/d")};
         },
         {},
         {"/Z/d"},
         "/Z",
         kLoopRepeats + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Walked w = walk_shape(c.zone, c.shape);
        ASSERT_TRUE(w.walk.ok()) << w.walk.error().message();
        EXPECT_EQ(kinds(*w.walk), c.kept);
        EXPECT_EQ(looping_keys(*w.walk), c.looping);
        ASSERT_FALSE(w.walk->looping.empty());
        EXPECT_EQ(w.walk->looping[0].second.kind(), ErrorKind::Other);
        EXPECT_EQ(w.walk->looping[0].second.message(), loop_message(c.looping[0], c.above));
        EXPECT_LE(w.listings, c.most_listings);
        EXPECT_TRUE(w.walk->unlisted.empty());
    }
}

// Chains of folders that list alike, as copies made into themselves or archives of one date
// leave them ("d" in "d", each holding "f.txt" of one size and date, the last one empty), are
// walked to the end up to kLoopRepeats like folders, far more than copies make; longer (17 nested
// copies), the chain is left aside, told as what it may be: a link or copies.
TEST(sync_walk, chains_of_like_listings_within_the_limits_are_walked) {
    for (std::size_t chain : {std::size_t{3}, std::size_t{5}, std::size_t{12}, std::size_t{kLoopRepeats}}) {
        SCOPED_TRACE(chain);
        const Walked w = walk_shape("/Z", [&](const std::string& f, const std::string&) -> Result<std::vector<ListedEntry>> {
            if (path_depth(f) > chain) return std::vector<ListedEntry>{};
            return std::vector<ListedEntry>{file(f + "/f.txt", 5), ListedEntry{f + "/d", true, std::nullopt, 100}};
        });
        ASSERT_TRUE(w.walk.ok()) << w.walk.error().message();
        EXPECT_EQ(w.walk->entries.size(), 2 * chain);
        EXPECT_TRUE(w.walk->looping.empty());
    }
    const Walked past = walk_shape("/Z", [&](const std::string& f, const std::string&) -> Result<std::vector<ListedEntry>> {
        if (path_depth(f) > kLoopRepeats + 1) return std::vector<ListedEntry>{};
        return std::vector<ListedEntry>{file(f + "/f.txt", 5), ListedEntry{f + "/d", true, std::nullopt, 100}};
    });
    ASSERT_TRUE(past.walk.ok()) << past.walk.error().message();
    EXPECT_EQ(kinds(*past.walk), (std::map<std::string, bool>{{"/Z/f.txt", false}}));
    EXPECT_EQ(looping_keys(*past.walk), std::vector<std::string>{"/Z/d"});
    ASSERT_EQ(past.walk->looping.size(), 1u);
    EXPECT_EQ(past.walk->looping[0].second.message(), loop_message("/Z/d", "/Z"));
}

// A chain of copies left aside is no reason to leave aside a sound copy of the same template
// elsewhere: a 20-level chain "a" ({f.txt, d/} in d/, one date for all) beside a two-level copy
// "b" of it, listed before or after the chain, or further down another folder. Only the chain
// is left aside; the copy is kept whole.
TEST(sync_walk, a_loop_left_aside_leaves_no_sound_copy_of_its_listing_aside) {
    // The template's levels below `top`: `levels` folders listing {f.txt, d/}, the last d/ empty.
    auto copies = [](const std::string& top, std::size_t levels) {
        std::map<std::string, std::vector<ListedEntry>> out;
        std::string at = top;
        for (std::size_t i = 0; i < levels; ++i, at += "/d")
            out[at] = {file(at + "/f.txt", 5), ListedEntry{at + "/d", true, std::nullopt, 100}};
        out[at] = {};
        return out;
    };
    struct Case {
        const char* label;
        std::vector<ListedEntry> zone;  // in the order the drive lists it (the last is walked first)
        std::string chain, copy;
    };
    const std::vector<Case> cases = {
        {"copy walked after the chain", {dir("/Z/b"), dir("/Z/a")}, "/Z/a", "/Z/b"},
        {"copy walked before the chain", {dir("/Z/a"), dir("/Z/b")}, "/Z/a", "/Z/b"},
        {"copy further down", {dir("/Z/x"), dir("/Z/a")}, "/Z/a", "/Z/x/y/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Drive d;
        d.folders["/Z"] = c.zone;
        d.folders["/Z/x"] = {dir("/Z/x/y")};
        d.folders["/Z/x/y"] = {dir("/Z/x/y/b")};
        d.folders.merge(copies(c.chain, 20));
        d.folders.merge(copies(c.copy, 2));
        auto w = walk_remote("/Z", d.lister());
        ASSERT_TRUE(w.ok()) << w.error().message();
        EXPECT_EQ(looping_keys(*w), std::vector<std::string>{c.chain + "/d"});
        for (const auto& k : {c.copy, c.copy + "/f.txt", c.copy + "/d", c.copy + "/d/f.txt", c.copy + "/d/d"})
            EXPECT_EQ(w->entries.count(k), 1u) << k;
        EXPECT_EQ(w->entries.count(c.chain + "/f.txt"), 1u);
        EXPECT_EQ(w->entries.count(c.chain + "/d"), 0u);
    }
}

// A drive looping more than the walk leaves aside, each loop of its own, ends the walk saying
// so after a bounded number of listings; so does one whose loops list more than four whole walks.
TEST(sync_walk, a_drive_looping_without_end_ends_the_walk) {
    // "/Z/lN/…" names its loop "lN".
    auto loop_name = [](const std::string& f) { return std::string(key_name(f.substr(0, f.find('/', 3)))); };
    const Walked many = walk_shape("/Z", [&](const std::string& f, const std::string& b) -> Result<std::vector<ListedEntry>> {
        std::vector<ListedEntry> out;
        if (f == "/Z") {
            for (int i = 0; i < 40; ++i) out.push_back(dir(b + "/l" + std::to_string(i)));
            return out;
        }
        // Each "lN" holds a file of its own and a link back to itself.
        return std::vector<ListedEntry>{file(b + "/" + loop_name(f) + ".txt"), dir(b + "/boucle")};
    });
    ASSERT_FALSE(many.walk.ok());
    EXPECT_EQ(many.walk.error().kind(), ErrorKind::Other);
    EXPECT_THAT(many.walk.error().message(),
                ::testing::MatchesRegex("Trop de dossiers qui se répètent sur le drive dans « /Z » : « /Z/l[0-9]+/boucle » "
                                        "et d'autres listent le même contenu qu'un dossier au-dessus d'eux \\(des liens "
                                        "du drive qui y ramènent, ou des copies rangées les unes dans les autres\\)\\. "
                                        "Supprimez ces liens sur le drive, ou rangez ces copies côte à côte, ou "
                                        "choisissez une zone qui ne les contient pas\\."));
    EXPECT_LE(many.listings, (kMaxRemoteLoops + 1) * (kLoopRepeats + 1) + 1);

    // Loops of their own beside a folder of 20,000 files each, walked again at every level: each
    // lists 640,000 entries before it is found; the entries listed in all end it.
    std::uint64_t given = 0;
    const Walked large = walk_shape("/Z", [&](const std::string& f, const std::string& b) -> Result<std::vector<ListedEntry>> {
        std::vector<ListedEntry> out;
        if (f == "/Z") {
            for (int i = 0; i < 40; ++i) out.push_back(dir(b + "/l" + std::to_string(i)));
        } else if (f.ends_with("/gros")) {
            for (int i = 0; i < 20'000; ++i) out.push_back(file(b + "/" + std::to_string(i)));
        } else {
            out = {dir(b + "/boucle"), dir(b + "/gros"), file(b + "/" + loop_name(f) + ".txt")};
        }
        given += out.size();
        return out;
    });
    ASSERT_FALSE(large.walk.ok());
    EXPECT_THAT(large.walk.error().message(), ::testing::StartsWith("Trop de dossiers qui se répètent sur le drive"));
    EXPECT_LE(given, kMaxRemoteWalkListedEntries + 2 * kMaxRemoteWalkEntries);
}

// A sound drive past the entries the walk takes, whose folders list alike level after level
// (the same names and date in every folder, as a made-up drive's are): the few like listings
// above the folder reached are no loop, and the walk ends with the zone's own message, wherever
// in the tree the bound is reached.
TEST(sync_walk, a_drive_of_like_listings_past_a_limit_is_too_large_not_a_loop) {
    for (int files : {1000, 1100}) {
        SCOPED_TRACE(files);
        std::string last;
        auto w = walk_remote("/Z", [&](const std::string& f) -> Result<std::vector<ListedEntry>> {
            last = f;
            std::vector<ListedEntry> out;
            if (path_depth(f) < 4) {
                for (int i = 0; i < 10; ++i) out.push_back(ListedEntry{f + "/" + std::to_string(i), true, std::nullopt, 100});
                return out;
            }
            for (int i = 0; i < files; ++i) {
                out.push_back(file(f + "/f" + std::to_string(i), 0));
                out.back().etag = "\"e" + std::to_string(std::hash<std::string>()(out.back().path)) + "\"";
            }
            return out;
        });
        if (w.ok()) {
            ADD_FAILURE() << "walked, leaving aside " << ::testing::PrintToString(looping_keys(*w));
            continue;
        }
        EXPECT_EQ(w.error(), zone_too_large("/Z", WalkLimit::Entries, last));
    }
}

// Every message of the walk stays short enough to read, however long the paths, and names the
// start of the path (where the zone can be cut).
TEST(sync_walk, walk_messages_stay_short_and_name_the_start_of_the_path) {
    // 128 levels of 255-byte names, each level unlike the one above.
    auto name = [](std::size_t level) {
        std::string n = "niveau-" + std::to_string(level) + "-";
        return n + std::string(255 - n.size(), 'n');
    };
    std::string first;
    auto deep = walk_remote("/Z", [&](const std::string& f) -> Result<std::vector<ListedEntry>> {
        const std::string child = f + "/" + name(path_depth(f));
        if (first.empty()) first = child;
        return std::vector<ListedEntry>{dir(child)};
    });
    ASSERT_FALSE(deep.ok());
    const std::string text = deep.error().message();
    EXPECT_LT(text.size(), 500u) << text;
    EXPECT_THAT(text, ::testing::StartsWith("Zone trop grande pour être synchronisée : « /Z » contient des dossiers sur "
                                            "plus de 128 niveaux, plus que Homvale ne synchronise (limite atteinte dans "
                                            "« " + first.substr(0, 60)));
    EXPECT_THAT(text, ::testing::HasSubstr("…"));
    EXPECT_TRUE(is_valid_utf8(text));

    // A loop that begins 100 levels down, and a stray entry in a folder as deep.
    auto loop = walk_remote("/Z", [&](const std::string& f) -> Result<std::vector<ListedEntry>> {
        if (path_depth(f) < 100) return std::vector<ListedEntry>{dir(f + "/" + name(path_depth(f)))};
        return std::vector<ListedEntry>{dir(f + "/boucle"), file(f + "/f")};
    });
    ASSERT_TRUE(loop.ok()) << loop.error().message();
    ASSERT_EQ(loop->looping.size(), 1u);
    const std::string loop_text = loop->looping[0].second.message();
    EXPECT_LT(loop_text.size(), 600u) << loop_text;  // two paths, and both things it may be
    EXPECT_THAT(loop_text, ::testing::StartsWith("« " + first.substr(0, 60)));
    EXPECT_TRUE(is_valid_utf8(loop_text));
    auto stray = walk_remote("/Z", [&](const std::string& f) -> Result<std::vector<ListedEntry>> {
        if (path_depth(f) < 100) return std::vector<ListedEntry>{dir(f + "/" + name(path_depth(f)))};
        return std::vector<ListedEntry>{file(f + "/ailleurs/" + name(0))};
    });
    ASSERT_FALSE(stray.ok());
    EXPECT_LT(stray.error().message().size(), 500u) << stray.error().message();

    // Cut between characters: a path of two-byte letters keeps whole ones on both sides.
    std::string accents = "/Z";
    for (int i = 0; i < 300; ++i) accents += "é";
    const std::string shown = shown_path(accents);
    EXPECT_LE(shown.size(), 120u);
    EXPECT_TRUE(is_valid_utf8(shown)) << shown;
    EXPECT_THAT(shown, ::testing::StartsWith("/Zéé"));
    EXPECT_THAT(shown, ::testing::EndsWith("éé"));
    EXPECT_EQ(shown_path("/Z/court"), "/Z/court");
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
