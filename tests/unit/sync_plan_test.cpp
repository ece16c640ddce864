// The decision step as one table: every row of the file and folder rules, rename pairing, and the
// cases where the pass must keep its hands off.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sync/local_tree.hpp"
#include "sync/paths.hpp"
#include "sync/plan.hpp"

namespace {

using namespace homvale::sync;

// Builds a PlanInput under zone "/Z" through chained setters, each returning *this. Remote
// entries, local entries and database rows each have a file and a folder form. The last three
// setters fill the key sets the planner must leave untouched.
struct In {
    PlanInput p;
    In() { p.zone = "/Z"; }
    In& r(const std::string& k, std::uint64_t size, std::int64_t mtime) {
        // The leading false marks a file; rd sets it true with neither size nor time.
        p.remote[k] = RemoteEntry{false, size, mtime};
        return *this;
    }
    In& r_nosize(const std::string& k, std::int64_t mtime) {
        // A remote file whose size the drive did not give.
        p.remote[k] = RemoteEntry{false, std::nullopt, mtime};
        return *this;
    }
    In& s_nosize(const std::string& k, std::int64_t rm, std::int64_t ls, std::int64_t lm) {
        // A row with no remote size, to compare against a remote entry that also lacks one.
        p.rows[k] = RowEntry{false, std::nullopt, rm, ls, lm};
        return *this;
    }
    In& rd(const std::string& k) {
        p.remote[k] = RemoteEntry{true, std::nullopt, std::nullopt};
        return *this;
    }
    In& l(const std::string& k, std::uint64_t size, std::uint64_t mtime) {
        // The third field marks a folder, as ld shows; this form leaves nanoseconds unset.
        p.local[k] = LocalEntry{size, mtime, false};
        return *this;
    }
    In& l_ns(const std::string& k, std::uint64_t size, std::uint64_t mtime, std::uint32_t nsec) {
        p.local[k] = LocalEntry{size, mtime, false, nsec};
        return *this;
    }
    In& s_ns(const std::string& k, std::int64_t rs, std::int64_t rm, std::int64_t ls, std::int64_t lm,
             std::int64_t nsec) {
        // Row fields in order: folder flag, remote size, remote time, local size, local time, and
        // local nanoseconds.
        p.rows[k] = RowEntry{false, rs, rm, ls, lm, nsec};
        return *this;
    }
    In& ld(const std::string& k) {
        p.local[k] = LocalEntry{0, 0, true};
        return *this;
    }
    In& s(const std::string& k, std::int64_t rs, std::int64_t rm, std::int64_t ls, std::int64_t lm) {
        p.rows[k] = RowEntry{false, rs, rm, ls, lm};
        return *this;
    }
    In& s_noloc(const std::string& k, std::int64_t rs, std::int64_t rm) {
        // A row with no local values at all, which the table reads as a local change.
        p.rows[k] = RowEntry{false, rs, rm, std::nullopt, std::nullopt};
        return *this;
    }
    In& sd(const std::string& k) {
        // A folder row carries no size or time on either side.
        p.rows[k] = RowEntry{true, {}, {}, {}, {}};
        return *this;
    }
    In& link(const std::string& k) {
        // local_occupied holds local links; the table shows nothing is planned at them or anywhere
        // below them.
        p.local_occupied.insert(k);
        return *this;
    }
    In& unlisted(const std::string& k) {
        p.remote_unlisted.insert(k);
        return *this;
    }
    In& unreadable(const std::string& k) {
        p.remote_unreadable.insert(k);
        return *this;
    }
};

// Gives each action the word used in describe's lines; "?" is reached only for a value outside the
// enum.
const char* name_of(SyncAction a) {
    switch (a) {
        case SyncAction::Download: return "Download";
        case SyncAction::Upload: return "Upload";
        case SyncAction::Conflict: return "Conflict";
        case SyncAction::DeleteLocal: return "DeleteLocal";
        case SyncAction::DeleteRemote: return "DeleteRemote";
        case SyncAction::Move: return "Move";
    }
    return "?";
}

// Every decision as one sorted list of lines; the order of file items and of same-depth folders
// is not promised, so the table compares sets.
std::vector<std::string> describe(const Plan& plan) {
    std::vector<std::string> out;
    // A file decision prints as "Action key", or as "Action old > new" when old_key is set, as it
    // is for a move.
    for (const auto& w : plan.files)
        out.push_back(std::string(name_of(w.action)) + " " +
                      (w.old_key.empty() ? "" : std::string(w.old_key) + " > ") + std::string(w.key));
    // Generic so the same lambda walks each folder list, whatever its element type.
    auto add = [&](const char* kind, const auto& v) {
        for (const auto& k : v) out.push_back(std::string(kind) + " " + std::string(k));
    };
    add("AdoptRow", plan.folders.adopt_row);
    add("CreateLocal", plan.folders.create_local);
    add("CreateRemote", plan.folders.create_remote);
    add("DeleteLocalDir", plan.folders.delete_local_dir);
    add("DeleteRemoteDir", plan.folders.delete_remote_dir);
    add("ForgetRows", plan.folders.forget_rows);
    for (const auto& k : plan.kind_mismatches) out.push_back("Mismatch " + k);
    add("Unlisted", plan.unlisted);
    add("Unreadable", plan.unreadable_names);
    // Sorted here, and the expected lines sorted in the loop below, the two compare as multisets,
    // since item order is not part of the result.
    std::sort(out.begin(), out.end());
    return out;
}

struct Case {
    const char* name;
    In in;
    std::vector<std::string> expected;
};

// In r and l the numbers are size then time; in s they are remote size and time, then local size
// and time. A side counts as changed when its current values differ from the row's. For example,
// in "remote changed" the remote time 11 differs from the row's 10 while the local 1,20 matches,
// so the file is downloaded. With both sides and no row, the result is a conflict even when the
// two sides are equal.
TEST(sync_plan, decision_table) {
    // Rename pairing: in "local rename becomes a move", /Z/old is gone locally, its remote copy
    // still matches the row, and the single new local file /Z/new has the row's local size 7 and
    // time 20, so it becomes a move. Two matching candidates pair nothing, and a rename seen on
    // the drive side is never paired.
    const std::vector<Case> cases = {
        {"empty", In(), {}},
        // r l s, all present
        {"unchanged", In().r("/Z/a", 1, 10).l("/Z/a", 1, 20).s("/Z/a", 1, 10, 1, 20), {}},
        {"both changed", In().r("/Z/a", 2, 11).l("/Z/a", 3, 21).s("/Z/a", 1, 10, 1, 20), {"Conflict /Z/a"}},
        {"remote changed", In().r("/Z/a", 1, 11).l("/Z/a", 1, 20).s("/Z/a", 1, 10, 1, 20), {"Download /Z/a"}},
        {"local changed", In().r("/Z/a", 1, 10).l("/Z/a", 1, 21).s("/Z/a", 1, 10, 1, 20), {"Upload /Z/a"}},
        // the nanoseconds of the local time, when the row keeps them
        {"same second, other nanoseconds: local change",
         In().r("/Z/a", 1, 10).l_ns("/Z/a", 1, 20, 500).s_ns("/Z/a", 1, 10, 1, 20, 400), {"Upload /Z/a"}},
        {"same nanoseconds: unchanged", In().r("/Z/a", 1, 10).l_ns("/Z/a", 1, 20, 400).s_ns("/Z/a", 1, 10, 1, 20, 400),
         {}},
        {"row without nanoseconds (an older database): the second decides",
         In().r("/Z/a", 1, 10).l_ns("/Z/a", 1, 20, 500).s("/Z/a", 1, 10, 1, 20), {}},
        {"other nanoseconds and a drive change: conflict",
         In().r("/Z/a", 1, 11).l_ns("/Z/a", 1, 20, 500).s_ns("/Z/a", 1, 10, 1, 20, 400), {"Conflict /Z/a"}},
        {"other nanoseconds, drive copy gone: sent again, not deleted",
         In().l_ns("/Z/a", 1, 20, 500).s_ns("/Z/a", 1, 10, 1, 20, 400), {"Upload /Z/a"}},
        {"row without local values reads as local change",
         In().r("/Z/a", 1, 10).l("/Z/a", 1, 20).s_noloc("/Z/a", 1, 10), {"Upload /Z/a"}},
        {"absent remote size equals absent row size",
         In().l("/Z/a", 1, 20).s_nosize("/Z/a", 10, 1, 20).r_nosize("/Z/a", 10), {}},
        {"absent remote size differs from a present one",
         In().l("/Z/a", 1, 20).s("/Z/a", 1, 10, 1, 20).r_nosize("/Z/a", 10), {"Download /Z/a"}},
        {"both sides, no row: conflict even when equal", In().r("/Z/a", 1, 10).l("/Z/a", 1, 10), {"Conflict /Z/a"}},
        {"drive and row, remote changed", In().r("/Z/a", 2, 10).s("/Z/a", 1, 10, 1, 20), {"Download /Z/a"}},
        {"drive and row, unchanged: local deletion", In().r("/Z/a", 1, 10).s("/Z/a", 1, 10, 1, 20),
         {"DeleteRemote /Z/a"}},
        {"drive only", In().r("/Z/a", 1, 10), {"Download /Z/a"}},
        {"local and row, changed", In().l("/Z/a", 5, 20).s("/Z/a", 1, 10, 1, 20), {"Upload /Z/a"}},
        {"local and row, unchanged: drive deletion", In().l("/Z/a", 1, 20).s("/Z/a", 1, 10, 1, 20),
         {"DeleteLocal /Z/a"}},
        {"local only", In().l("/Z/a", 1, 20), {"Upload /Z/a"}},
        {"row only: forgotten", In().s("/Z/a", 1, 10, 1, 20), {"ForgetRows /Z/a"}},
        // rename pairing
        {"local rename becomes a move",
         In().r("/Z/old", 7, 10).s("/Z/old", 7, 10, 7, 20).l("/Z/new", 7, 20), {"Move /Z/old > /Z/new"}},
        {"same stamp twice: no pairing",
         In().r("/Z/o1", 7, 10).s("/Z/o1", 7, 10, 7, 20).r("/Z/o2", 7, 10).s("/Z/o2", 7, 10, 7, 20)
             .l("/Z/n1", 7, 20).l("/Z/n2", 7, 20),
         {"DeleteRemote /Z/o1", "DeleteRemote /Z/o2", "Upload /Z/n1", "Upload /Z/n2"}},
        {"drive-side rename is never paired",
         In().l("/Z/old", 7, 20).s("/Z/old", 7, 10, 7, 20).r("/Z/new", 7, 10),
         {"DeleteLocal /Z/old", "Download /Z/new"}},
        // folder rules
        {"folder everywhere", In().rd("/Z/d").ld("/Z/d").sd("/Z/d"), {}},
        {"folder on both sides, no row", In().rd("/Z/d").ld("/Z/d"), {"AdoptRow /Z/d"}},
        {"folder deleted locally", In().rd("/Z/d").sd("/Z/d"), {"DeleteRemoteDir /Z/d"}},
        {"new drive folder", In().rd("/Z/d"), {"CreateLocal /Z/d"}},
        {"folder deleted on the drive", In().ld("/Z/d").sd("/Z/d"), {"DeleteLocalDir /Z/d"}},
        {"folder deleted on the drive, unchanged file below",
         In().ld("/Z/d").sd("/Z/d").l("/Z/d/f", 1, 20).s("/Z/d/f", 1, 10, 1, 20),
         {"DeleteLocal /Z/d/f", "DeleteLocalDir /Z/d"}},
        {"folder deleted on the drive, changed file below",
         In().ld("/Z/d").sd("/Z/d").l("/Z/d/f", 2, 21).s("/Z/d/f", 1, 10, 1, 20),
         {"CreateRemote /Z/d", "Upload /Z/d/f"}},
        {"new local folder", In().ld("/Z/d"), {"CreateRemote /Z/d"}},
        {"folder gone from both sides", In().sd("/Z/d"), {"ForgetRows /Z/d"}},
        {"zone read as empty with rows",
         In().l("/Z/a", 1, 20).s("/Z/a", 1, 10, 1, 20).l("/Z/b", 2, 20).s("/Z/b", 1, 10, 1, 20).ld("/Z/d").sd("/Z/d"),
         {"DeleteLocal /Z/a", "DeleteLocalDir /Z/d", "Upload /Z/b"}},
        // moves and new folders keep or create the folder they go into
        {"file moved into a folder deleted on the drive",
         In().ld("/Z/d").sd("/Z/d").r("/Z/old", 7, 10).s("/Z/old", 7, 10, 7, 20).l("/Z/d/new", 7, 20),
         {"CreateRemote /Z/d", "Move /Z/old > /Z/d/new"}},
        {"new local folder below a folder deleted on the drive",
         In().ld("/Z/d").sd("/Z/d").ld("/Z/d/e"), {"CreateRemote /Z/d", "CreateRemote /Z/d/e"}},
        {"drive folder kept while a download below it is planned",
         In().rd("/Z/d").sd("/Z/d").r("/Z/d/f", 2, 11).s("/Z/d/f", 1, 10, 1, 20).r("/Z/d/g", 1, 10)
             .s("/Z/d/g", 1, 10, 1, 20),
         {"CreateLocal /Z/d", "DeleteRemote /Z/d/g", "Download /Z/d/f"}},
        {"drive folder kept while a new drive folder below it is planned",
         In().rd("/Z/d").sd("/Z/d").rd("/Z/d/e"), {"CreateLocal /Z/d", "CreateLocal /Z/d/e"}},
        // hands off
        {"local link: nothing at it or below it",
         In().link("/Z/ln").r("/Z/ln", 1, 10).s("/Z/ln", 1, 10, 1, 20).rd("/Z/lk").link("/Z/lk").r("/Z/lk/x", 1, 10)
             .sd("/Z/lk").s("/Z/lk/y", 1, 10, 1, 20),
         {}},
        {"file here, folder there", In().r("/Z/a", 1, 10).ld("/Z/a").l("/Z/a/x", 1, 20),
         {"Mismatch /Z/a"}},
        {"folder here, file there", In().rd("/Z/a").r("/Z/a/x", 1, 10).l("/Z/a", 1, 20).s("/Z/a", 1, 10, 1, 20),
         {"Mismatch /Z/a"}},
        {"unlisted drive folder: nothing inside, no delete above",
         In().rd("/Z/p").sd("/Z/p").rd("/Z/p/q").unlisted("/Z/p/q").sd("/Z/p/q").ld("/Z/p/q")
             .l("/Z/p/q/f", 1, 20).s("/Z/p/q/f", 1, 10, 1, 20),
         {"Unlisted /Z/p/q"}},
        {"unlisted folder under a locally deleted one is not deleted",
         In().rd("/Z/p").sd("/Z/p").rd("/Z/p/q").unlisted("/Z/p/q").sd("/Z/p/q"), {"Unlisted /Z/p/q"}},
        {"unreadable drive name: the local file and its row stay, no delete above",
         In().rd("/Z/p").sd("/Z/p").unreadable("/Z/p/caf\xEF\xBF\xBD")
             .rd("/Z/q").ld("/Z/q").sd("/Z/q").unreadable("/Z/q/caf\xEF\xBF\xBD").l("/Z/q/caf\xEF\xBF\xBD", 1, 20)
             .s("/Z/q/caf\xEF\xBF\xBD", 1, 10, 1, 20),
         {"Unreadable /Z/p/caf\xEF\xBF\xBD", "Unreadable /Z/q/caf\xEF\xBF\xBD"}},
        {"folder row where a file now stands: the file's row is kept",
         In().r("/Z/a", 1, 10).sd("/Z/a"), {"Download /Z/a"}},
        {"the zone itself is never a key", In().ld("/Z").sd("/Z"), {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> want = c.expected;
        std::sort(want.begin(), want.end());
        // The case name is streamed with the comparison so a failing row is identified in the
        // output.
        EXPECT_EQ(describe(build_plan(c.in.p)), want) << c.name;
    }
}

// Folders to create come parent first and folders to delete come child first, whatever order the
// inputs arrive in. That matches the filesystem: a parent must exist before its child is made, and
// a folder must be emptied before it is removed.
TEST(sync_plan, folder_lists_are_ordered_by_depth) {
    In in;
    in.rd("/Z/a/b").rd("/Z/a").rd("/Z/a/b/c").ld("/Z/x/y").sd("/Z/x/y").ld("/Z/x").sd("/Z/x");
    Plan p = build_plan(in.p);
    EXPECT_EQ(p.folders.create_local, (std::vector<std::string_view>{"/Z/a", "/Z/a/b", "/Z/a/b/c"}));
    EXPECT_EQ(p.folders.delete_local_dir, (std::vector<std::string_view>{"/Z/x/y", "/Z/x"}));
}

// Matching is case-insensitive for system files (".ds_store", "DESKTOP.INI", "thumbs.DB") but
// case-sensitive for the program's own names and lock files (".HOMVALE-owner" and ".~LOCK.x#" are
// kept). Prefixes such as "._" and "~$" and the ".homvale-part" suffix also match, but a name that
// only contains an ignored one, like "Thumbs.db.txt", is kept.
TEST(sync_plan, ignored_names) {
    struct C {
        const char* name;
        bool ignored;
    };
    for (const C& c : std::vector<C>{{".homvale-owner", true}, {".homvale", true}, {".HOMVALE-owner", false},
                                     {"a.pdf.homvale-part", true}, {".homvale-part", true}, {".DS_Store", true},
                                     {".ds_store", true}, {"DESKTOP.INI", true}, {"thumbs.DB", true},
                                     {".localized", true}, {".TemporaryItems", true}, {"._x", true},
                                     {"~$doc.docx", true}, {".~lock.x#", true}, {".~LOCK.x#", false},
                                     {"Thumbs.db.txt", false}, {"avis.pdf", false}, {"_x", false}})
        EXPECT_EQ(is_ignored_name(c.name), c.ignored) << c.name;
}

// Keys after the zone are joined under the local root, with doubled slashes collapsed. The zone
// itself maps to the root, and a "/" zone takes any key. "." or ".." segments are refused. The
// zone must match whole segments, so "/Z2/x" lies outside "/Z" even though its bytes start with
// "/Z".
TEST(sync_plan, map_sync_path_checks_the_zone_on_segment_boundaries) {
    const std::filesystem::path root = "/home/ana/Coffre";
    EXPECT_EQ(*map_sync_path(root, "/Z", "/Z//a/b"), root / "a" / "b");
    EXPECT_EQ(*map_sync_path(root, "/Z", "/Z"), root);
    EXPECT_EQ(*map_sync_path(root, "/", "/a"), root / "a");
    EXPECT_EQ(map_sync_path(root, "/Z", "/Z/a/../b").error().text(), "chemin distant invalide : /Z/a/../b");
    EXPECT_EQ(map_sync_path(root, "/Z", "/Y/a").error().text(), "chemin hors de « /Z » : /Y/a");
    EXPECT_EQ(map_sync_path(root, "/Z", "/Z2/x").error().text(), "chemin hors de « /Z » : /Z2/x");
    EXPECT_FALSE(map_sync_path(root, "/Z", "/Z/./b").ok());
}

}  // namespace

namespace {

// The conflict words go before the last extension, so "archive.tar.gz" keeps only ".gz" after
// them. A name that starts with a dot counts as having no extension, and a trailing dot stays
// after the words as an empty extension.
TEST(sync_plan, conflict_copy_names) {
    using homvale::sync::conflict_copy_name;
    using homvale::sync::device_label;
    const std::string st = "2024-12-14 09h05";
    EXPECT_EQ(conflict_copy_name("avis.pdf", st, "MacBook-Ana"), "avis (conflit 2024-12-14 09h05 MacBook-Ana).pdf");
    EXPECT_EQ(conflict_copy_name("archive.tar.gz", st, "P"), "archive.tar (conflit 2024-12-14 09h05 P).gz");
    EXPECT_EQ(conflict_copy_name(".profile", st, "P"), ".profile (conflit 2024-12-14 09h05 P)");
    EXPECT_EQ(conflict_copy_name("note.", st, "P"), "note (conflit 2024-12-14 09h05 P).");
    // A number past 1 is written after the label; the default of 1, used below, adds nothing.
    EXPECT_EQ(conflict_copy_name("a.txt", "2026-12-15 09h30", "Poste", 2), "a (conflit 2026-12-15 09h30 Poste 2).txt");

    // Long names: the stem is cut, between whole characters, so that the copy fits the folder's
    // limit; the extension, the stamp and the label stay whole.
    struct Long {
        std::string name;
        std::size_t name_max;
    };
    const std::string e_acute = "\xC3\xA9", emoji = "\xF0\x9F\x93\x84";
    // Worked example: 232 'r' plus ".pdf" is 236 bytes. The tail " (conflit 2024-12-14 09h05
    // Poste)" is 33 bytes, plus 4 for the extension, so the stem is cut to 255 - 37 = 218 bytes.
    for (const Long& c : std::vector<Long>{{std::string(232, 'r') + ".pdf", 255},
                                           {std::string(236, 'x'), 255},
                                           {std::string(60, 'a') + e_acute + std::string(40, 'b') + ".txt", 100},
                                           {e_acute + e_acute + e_acute + emoji + emoji + emoji + ".md", 50},
                                           {std::string(120, 'z') + ".tar.gz", 143}}) {
        SCOPED_TRACE(c.name);
        const std::string copy = conflict_copy_name(c.name, st, "Poste", 1, c.name_max);
        EXPECT_LE(copy.size(), c.name_max);
        // A UTF-8 character takes at most four bytes, so stopping before one that does not fit
        // leaves at most three bytes unused.
        EXPECT_GE(copy.size(), c.name_max - 3);  // cut at most one character short
        EXPECT_TRUE(homvale::sync::is_valid_utf8(copy));
        const auto dot = c.name.rfind('.');
        const std::string ext = dot == std::string::npos ? "" : c.name.substr(dot);
        const std::string tail = " (conflit 2024-12-14 09h05 Poste)" + ext;
        ASSERT_TRUE(copy.ends_with(tail)) << copy;
        // Whatever remains of the stem must be an unchanged prefix of the original name.
        EXPECT_TRUE(c.name.starts_with(copy.substr(0, copy.size() - tail.size())));
    }
    // A dot early in a long name: the "extension" leaves no room, so the whole name is cut,
    // between whole characters, and the copy ends with the conflict words.
    for (const Long& c : std::vector<Long>{{"v1." + std::string(233, 'v'), 255},
                                           {"v1." + std::string(200, 'v') + e_acute + std::string(31, 'w'), 237},
                                           {"a." + emoji + emoji + emoji + emoji + emoji, 50}}) {
        SCOPED_TRACE(c.name);
        // With "v1." plus 233 'v' (236 bytes), the extension alone is 234 bytes and cannot fit
        // with the 33-byte words. The whole name is therefore cut to 255 - 33 = 222 bytes and no
        // extension follows the words.
        const std::string copy = conflict_copy_name(c.name, st, "Poste", 1, c.name_max);
        EXPECT_LE(copy.size(), c.name_max);
        EXPECT_GE(copy.size(), c.name_max - 3);
        EXPECT_TRUE(homvale::sync::is_valid_utf8(copy));
        const std::string tail = " (conflit 2024-12-14 09h05 Poste)";
        ASSERT_TRUE(copy.ends_with(tail)) << copy;
        EXPECT_TRUE(c.name.starts_with(copy.substr(0, copy.size() - tail.size())));
    }
    // What fits is left whole.
    const std::string fits(255 - std::string(" (conflit 2024-12-14 09h05 Poste).txt").size(), 'f');
    // Here fits is 255 - 37 = 218 bytes, so the copy is exactly 255 bytes and nothing is cut.
    EXPECT_EQ(conflict_copy_name(fits + ".txt", st, "Poste", 1, 255), fits + " (conflit 2024-12-14 09h05 Poste).txt");

    // Each character among / : * ? " < > | and backslash becomes one dash, so the six at the end
    // of the third input give six dashes. Surrounding spaces and tabs are trimmed, and a label
    // left empty becomes "poste".
    EXPECT_EQ(device_label(" / "), "-");
    EXPECT_EQ(device_label("  \t "), "poste");
    EXPECT_EQ(device_label("Ana:PC*1?\"<>|\\"), "Ana-PC-1------");
}

}  // namespace
