// The drive side of whole passes against the real Apache drive (at "/" and under a path), seen
// through a forwarding proxy that can change what the client gets: listings that are not the
// folder's, listings that never end, servers asking to slow down, tags that stay weak, refused
// moves, another client writing between our write and its check, a file rewritten or saved by
// rename as it is sent, an edit within the second of the pass, conflict copies on FUSE.
// Both trees, the rows, the requests the server saw, the outcome and its message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "shell/plugins/log.hpp"
#include "state/state_db.hpp"
#include "support/bind_mount.hpp"
#include "support/endless_listing_server.hpp"
#include "support/large_drive_server.hpp"
#include "support/file_tree.hpp"
#include "support/forwarding_proxy.hpp"
#include "support/loop_mount.hpp"
#include "support/pass_child.hpp"
#include "support/pass_recorder.hpp"
#include "support/temp_dir.hpp"
#include "support/webdav_server.hpp"
#include "sync/events.hpp"
#include "sync/owner.hpp"
#include "sync/pass.hpp"
#include "webdav/client.hpp"
#include "webdav/propfind.hpp"

namespace {

namespace fs = std::filesystem;
using namespace homvale;
using namespace homvale::sync;
using homvale::testing::EndlessListingServer;
using homvale::testing::LargeDriveServer;
using homvale::testing::ForwardingProxy;
using homvale::testing::PassChild;
using homvale::testing::PassRecorder;
using homvale::testing::read_file;
using homvale::testing::TempDir;
using homvale::testing::tree_of;
using homvale::testing::WebDavServer;
using homvale::testing::write_file;
using ::testing::Contains;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

using Tree = std::map<std::string, std::string>;

std::string percent_encode_path(const std::string& p) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : p) {
        if (std::isalnum(c) || std::strchr("/-._~", c)) out += static_cast<char>(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string header_of(const std::string& head, const std::string& name) {
    std::istringstream in(head);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
            line[name.size()] == ':')
            return line.substr(name.size() + 2);
    }
    return {};
}

// A pass through a proxy in front of the Apache drive; the zone is /Z.
class RemotePass {
public:
    explicit RemotePass(std::string base_path = "", std::string address_path = "-")
        : dav(std::move(base_path)), proxy(dav.port()) {
        fs::create_directories(dav.root() / "Z");
        dav.fix_ownership();
        fs::create_directories(root());
        auto db = state::state_db_open(tmp.path() / "state.db");
        EXPECT_TRUE(db.ok());
        // The address the user typed: the drive's own path unless told otherwise.
        const std::string path = address_path == "-" ? percent_encode_path(dav.base_path()) : address_path;
        auto client = webdav::webdav_client_new(proxy.url() + path, WebDavServer::kUser, WebDavServer::kPassword);
        EXPECT_TRUE(client.ok());
        ctx.client = *client;
        ctx.root = root();
        ctx.zone = "/Z";
        ctx.device_name = "Poste";
        ctx.owner = Owner{WebDavServer::kUser, client->base_url, "/Z", short_sha256_hex(WebDavServer::kPassword)};
        ctx.db = *db;
        ctx.events = events;
    }

    fs::path root() const { return tmp.path() / "root"; }
    // The zone's folder as the server stores it (below the drive's own path).
    fs::path drive() const { return dav.root() / "Z"; }

    void put_remote(const std::string& rel, const std::string& content) {
        write_file(drive() / rel, content);
        dav.fix_ownership();
    }

    Result<SyncSummary> pass() {
        mark_ = proxy.heads().size();
        events->activities.clear();
        return sync_pass_core(ctx);
    }

    // The requests of the last pass as "METHOD /Z/path", the drive's own path left out.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        const auto heads = proxy.heads();
        for (std::size_t i = mark_; i < heads.size(); ++i) out.push_back(request_line(heads[i]));
        return out;
    }
    std::vector<std::string> heads_of_last_pass() const {
        const auto heads = proxy.heads();
        return {heads.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, heads.size())), heads.end()};
    }
    std::string request_line(const std::string& head) const {
        const auto sp1 = head.find(' ');
        const auto sp2 = head.find(' ', sp1 + 1);
        std::string target = webdav::percent_decode(head.substr(sp1 + 1, sp2 - sp1 - 1));
        if (!dav.base_path().empty() && target.compare(0, dav.base_path().size(), dav.base_path()) == 0)
            target.erase(0, dav.base_path().size());
        return head.substr(0, sp1) + " " + target;
    }
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const auto& r : requests()) out.push_back(r.substr(0, r.find(' ')));
        return out;
    }
    // The request target the proxy sees for a key below the zone.
    std::string target(const std::string& rel) const { return percent_encode_path(dav.base_path() + "/Z/" + rel); }

    std::map<std::string, state::StateRow> rows() const {
        auto all = state::state_db_rows(ctx.db);
        EXPECT_TRUE(all.ok());
        std::map<std::string, state::StateRow> out;
        for (auto& r : *all) out[r.path] = r;
        return out;
    }
    std::set<std::string> row_keys() const {
        std::set<std::string> out;
        for (const auto& [k, _] : rows()) out.insert(k);
        return out;
    }

    WebDavServer dav;
    ForwardingProxy proxy;
    TempDir tmp;
    std::shared_ptr<PassRecorder> events = std::make_shared<PassRecorder>();
    PassContext ctx;
    std::size_t mark_ = 0;
};

class sync_remote : public ::testing::TestWithParam<std::string> {};

// ---- listings that are not the folder's -------------------------------------------------------

// A listing that lacks the folder's own entry, or names places outside the drive address or the
// folder, is not an empty folder: the pass ends with Protocol naming the folder, nothing is
// planned from it, and no file moves on either side.
TEST(sync_remote_listing, a_listing_that_is_not_the_folders_ends_the_pass) {
    struct Case {
        const char* name;
        std::string base;     // where Apache serves the drive
        std::string address;  // the path of the address the user typed
        // Applied to every PROPFIND reply: before the faulty pass (a sound server), then during it.
        std::function<void(const std::string& target, std::string& body)> sound, faulty;
        std::function<std::string(const std::string&)> target_map;
        std::string named;  // the folder the message names
    };
    auto replace_all = [](std::string& s, const std::string& from, const std::string& to) {
        for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    };
    auto drop_response = [](std::string& s, const std::string& href) {
        const std::regex one("<D:response[^>]*>\\s*<D:href>" + href + "</D:href>[\\s\\S]*?</D:response>");
        s = std::regex_replace(s, one, "", std::regex_constants::format_first_only);
    };
    const std::vector<Case> cases = {
        {"a path-mapping proxy drops the drive's own path from hrefs", "/dav", "/dav", nullptr,
         [&](const std::string&, std::string& b) { replace_all(b, "<D:href>/dav/", "<D:href>/"); }, nullptr, "/Z"},
        {"an address typed /DAV on a server that ignores case", "/dav", "/DAV",
         [&](const std::string&, std::string& b) { replace_all(b, "<D:href>/dav/", "<D:href>/DAV/"); }, nullptr,
         [](const std::string& t) { return t.rfind("/DAV/", 0) == 0 ? "/dav/" + t.substr(5) : t; }, "/Z"},
        {"the listed folder's own entry is missing", "", "",
         nullptr,
         [&](const std::string& target, std::string& b) {
             if (target == "/Z/d") drop_response(b, "/Z/d/?");
         }, nullptr, "/Z/d"},
        {"an entry of another folder", "", "", nullptr,
         [&](const std::string& target, std::string& b) {
             if (target != "/Z") return;
             replace_all(b, "</D:multistatus>",
                         "<D:response><D:href>/Ailleurs/x.txt</D:href><D:propstat><D:prop><D:getcontentlength>1"
                         "</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
                         "</D:response></D:multistatus>");
         },
         nullptr, "/Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemotePass t(c.base, c.address);
        auto active = c.sound;
        std::mutex mu;
        t.proxy.set_rewrite([&](const std::string& method, const std::string& target, std::string&, std::string& body) {
            std::lock_guard lock(mu);
            if (method == "PROPFIND" && active) active(target, body);
        });
        if (c.target_map) t.proxy.set_target_map(c.target_map);
        t.put_remote("a.txt", "drive a");
        t.put_remote("d/b.txt", "drive b");
        write_file(t.root() / "c.txt", "local c");
        auto first = t.pass();
        ASSERT_TRUE(first.ok()) << first.error().message();
        const Tree both = {{"a.txt", "drive a"}, {"c.txt", "local c"}, {"d/", ""}, {"d/b.txt", "drive b"}};
        ASSERT_EQ(tree_of(t.root()), both);
        ASSERT_EQ(tree_of(t.drive()), both);
        const auto rows = t.row_keys();

        {
            std::lock_guard lock(mu);
            active = c.faulty;
        }
        auto s = t.pass();
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().kind(), ErrorKind::Protocol);
        EXPECT_THAT(s.error().message(), MatchesRegex("Réponse WebDAV illisible : listage de « " + c.named +
                                                      " » inutilisable : .*"));
        EXPECT_EQ(tree_of(t.root()), both);
        EXPECT_EQ(tree_of(t.drive()), both);
        EXPECT_EQ(t.row_keys(), rows);
        EXPECT_THAT(t.methods(), Each(std::string("PROPFIND")));
        EXPECT_TRUE(t.events->activities.empty());
    }
}

// ---- listings without end -----------------------------------------------------------------

std::size_t peak_rss_kb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
}
std::size_t rss_kb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
}

// A drive whose listing never ends (ever more entries, one text without end, or comments that
// hold nothing) ends the pass
// with Protocol once past the bound, and the pass's memory stays bounded meanwhile.
TEST(sync_remote_listing, an_endless_listing_ends_the_pass_with_bounded_memory) {
    for (auto kind : {EndlessListingServer::Kind::Entries, EndlessListingServer::Kind::Text,
                      EndlessListingServer::Kind::Comments}) {
        EndlessListingServer server(kind);
        TempDir tmp;
        fs::create_directories(tmp.path() / "root");
        write_file(tmp.path() / "root" / "local.txt", "à garder");
        auto db = state::state_db_open(tmp.path() / "state.db");
        ASSERT_TRUE(db.ok());
        auto client = webdav::webdav_client_new(server.url(), WebDavServer::kUser, WebDavServer::kPassword);
        ASSERT_TRUE(client.ok());
        PassContext ctx;
        ctx.client = *client;
        ctx.root = tmp.path() / "root";
        ctx.zone = "/Z";
        ctx.owner = Owner{WebDavServer::kUser, client->base_url, "/Z", short_sha256_hex(WebDavServer::kPassword)};
        ctx.db = *db;
        ctx.events = std::make_shared<PassRecorder>();

        // The peak is measured from here on.
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        const std::size_t before = rss_kb();
        auto s = sync_pass_core(ctx);
        const std::size_t grown_mb = (peak_rss_kb() - std::min(before, peak_rss_kb())) / 1024;

        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().kind(), ErrorKind::Protocol) << s.error().message();
        EXPECT_THAT(s.error().message(), HasSubstr("Réponse WebDAV illisible : "));
        EXPECT_LT(grown_mb, 200u) << "peak grew by " << grown_mb << " MB";
        EXPECT_LE(server.bytes_sent(), webdav::kMaxListingBytes + (16u << 20));
        EXPECT_EQ(tree_of(tmp.path() / "root"), (Tree{{"local.txt", "à garder"}}));
        auto rows = state::state_db_rows(ctx.db);
        ASSERT_TRUE(rows.ok());
        EXPECT_TRUE(rows->empty());
    }
}

// A drive tree that never ends, each listing whole and sound: every folder holding 20,000
// folders, or 20,000 files beside a folder that lists the same again (a link followed back up).
// In a process of its own, the pass over the first ends naming the zone's limit and the folder
// reached (shortened) and writes nothing on either side; the walk of the second leaves the loop
// aside, naming it, and plans the zone's 20,000 files. The peak memory stays well under 1 GiB.
TEST(sync_remote_listing, a_drive_tree_without_end_ends_the_pass_with_bounded_memory) {
    struct Case {
        const char* label;
        EndlessListingServer::Kind kind;
        const char* flag;  // for the pass program
        int exit_code;
        std::string message;  // a regular expression
        std::uint64_t most_requests;
    };
    const std::vector<Case> cases = {
        {"wide", EndlessListingServer::Kind::WideTree, nullptr, 1,
         "error Zone trop grande pour être synchronisée : « /Z » contient plus de 1\u00a0000\u00a0000 éléments, plus que "
         "Homvale ne synchronise \\(limite atteinte dans « /Z(/d19999)+[/d0-9]*…[/d0-9]+ »\\)\\. Choisissez une zone "
         "plus petite ou l'un de ses sous-dossiers\\.", 51},
        {"loop", EndlessListingServer::Kind::LinkLoop, "--walk-plan", 0,
         "ok 20000 20000 0 \\| « /Z/boucle » liste le même contenu que « /Z », au-dessus de lui : un lien du drive "
         "qui y ramène, ou des copies rangées les unes dans les autres\\. Laissé de côté, rien n'y est "
         "synchronisé\\. Supprimez ce lien sur le drive, ou rangez ces copies côte à côte, ou choisissez une zone "
         "qui ne le contient pas\\.", kLoopRepeats + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EndlessListingServer server(c.kind);
        TempDir tmp;
        const fs::path root = tmp.path() / "root";
        write_file(root / "local.txt", "à garder");
        PassChild child(server.url(), root, tmp.path() / "state.db", c.flag);
        const std::string line = child.wait();
        const int status = child.status();
        const std::size_t peak_mb = child.peak_mib();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit_code) << status;
        EXPECT_THAT(line, MatchesRegex(c.message));
        std::printf("[ %s ] peak resident memory of the pass: %zu MiB, %llu listings\n", c.label, peak_mb,
                    static_cast<unsigned long long>(server.requests()));
        EXPECT_LT(peak_mb, 1024u);
        EXPECT_LE(server.requests(), c.most_requests);
        EXPECT_EQ(tree_of(root), (Tree{{"local.txt", "à garder"}}));
    }
}

// A chain of folders, each listing 200 files with 1 MB tags (no drive sends such tags, but the
// reader takes texts of that length): the pass walks it and plans from it with the tags dropped,
// as from a drive that gives none, in a process of its own, its peak memory well under 1 GiB.
TEST(sync_remote_listing, a_drive_listing_huge_tags_is_walked_with_bounded_memory) {
    EndlessListingServer server(EndlessListingServer::Kind::LongTags);
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    write_file(root / "local.txt", "à garder");
    PassChild child(server.url(), root, tmp.path() / "state.db", "--walk-plan");
    const std::string line = child.wait();
    EXPECT_TRUE(WIFEXITED(child.status()) && WEXITSTATUS(child.status()) == 0) << child.status();
    const int entries = EndlessListingServer::kLongTagLevels * (EndlessListingServer::kLongTagFiles + 1) - 1;
    EXPECT_EQ(line, fmt::format("ok {} {} 0", entries, entries));
    std::printf("[ long tags ] peak resident memory of the walk and both plans: %zu MiB, %llu listings, %llu MB\n",
                child.peak_mib(), static_cast<unsigned long long>(server.requests()),
                static_cast<unsigned long long>(server.bytes_sent() / 1'000'000));
    EXPECT_LT(child.peak_mib(), 1024u);
    EXPECT_EQ(server.requests(), static_cast<std::uint64_t>(EndlessListingServer::kLongTagLevels));
    EXPECT_EQ(tree_of(root), (Tree{{"local.txt", "à garder"}}));
}

// Large sound drives, up to the largest the walk takes. The walk, in a process of its own,
// takes every entry, and the plans of a first pass and of a pass with nothing to do (all entries
// here and agreed, with their rows) are built, with a peak memory well under 1 GiB:
// - 316,756 entries with 36-byte names, eight levels deep, paths of 295 bytes on average;
// - 299,999 entries, paths of 301 bytes; 899,997 entries, paths of 62 bytes;
// - 999,978 entries, paths of 245 bytes, 255.5 MiB of paths and tags: at the walk's bounds.
TEST(sync_remote_listing, a_large_sound_drive_is_walked_and_planned_with_bounded_memory) {
    struct Case {
        const char* label;
        LargeDriveServer::Shape shape;
        std::uint64_t entries;
        std::uint64_t requests;
    };
    const std::vector<Case> cases = {
        {"316,756 entries, 8 levels", {.levels = 8, .folders = 4, .files = 18, .name_bytes = 36}, 316'756, 21'845},
        {"300,000 entries, 301-byte paths", {.levels = 4, .folders = 17, .files = 60, .name_bytes = 74}, 299'999,
         5'220},
        {"900,000 entries, 62-byte paths", {.levels = 3, .folders = 51, .files = 345, .name_bytes = 19}, 899'997,
         2'653},
        {"the walk's bounds", {.levels = 3, .folders = 29, .files = 1188, .name_bytes = 80}, 999'978, 871},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LargeDriveServer server(c.shape);
        ASSERT_EQ(server.entries(), c.entries);
        TempDir tmp;
        const fs::path root = tmp.path() / "root";
        write_file(root / "local.txt", "à garder");
        PassChild child(server.url(), root, tmp.path() / "state.db", "--walk-plan");
        const std::string line = child.wait();
        EXPECT_TRUE(WIFEXITED(child.status()) && WEXITSTATUS(child.status()) == 0) << child.status();
        // Every entry, each fetched or made on a first pass, nothing to do on the next.
        EXPECT_EQ(line, fmt::format("ok {} {} 0", c.entries, c.entries));
        std::printf("[ %s ] %.1f MiB of paths, peak resident memory of the walk and both plans: %zu MiB\n", c.label,
                    static_cast<double>(server.path_bytes()) / (1 << 20), child.peak_mib());
        EXPECT_LT(child.peak_mib(), 1024u);
        EXPECT_EQ(server.requests(), c.requests);  // each folder listed once
        EXPECT_EQ(tree_of(root), (Tree{{"local.txt", "à garder"}}));
    }
}

// The made-up drive just past the bytes the walk takes (999,110 entries, 266-byte paths and
// their tags), whose folders list the same names and date level after level: the pass ends with
// the zone's own message, naming the folder reached, not a loop, and writes nothing.
TEST(sync_remote_listing, a_sound_drive_just_past_the_bounds_is_too_large_not_a_loop) {
    LargeDriveServer server({.levels = 4, .folders = 10, .files = 998, .name_bytes = 65});
    ASSERT_EQ(server.entries(), 999'110u);
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    write_file(root / "local.txt", "à garder");
    PassChild child(server.url(), root, tmp.path() / "state.db", "--walk-plan");
    const std::string line = child.wait();
    EXPECT_TRUE(WIFEXITED(child.status()) && WEXITSTATUS(child.status()) == 1) << child.status();
    EXPECT_THAT(line, MatchesRegex("error Zone trop grande pour être synchronisée : « /Z » contient des chemins et "
                                   "étiquettes de plus de 256\u00a0Mio au total, plus que Homvale ne synchronise "
                                   "\\(limite atteinte dans « /Z/0 - Rapport annuel .+ »\\)\\. Choisissez une zone "
                                   "plus petite ou l'un de ses sous-dossiers\\."));
    std::printf("[ just past the bounds ] peak resident memory of the walk: %zu MiB, %llu listings\n", child.peak_mib(),
                static_cast<unsigned long long>(server.requests()));
    EXPECT_LT(child.peak_mib(), 1024u);
    EXPECT_EQ(tree_of(root), (Tree{{"local.txt", "à garder"}}));
}

// Whole passes over a large sound drive of long paths (31,304 entries, 301-byte paths on
// average), each in a process of its own, the local folder and the state database on a tmpfs so
// that the time is the pass's: the first fetches everything, the next only lists the drive, and
// neither comes near 1 GiB. The passes over the largest drives the walk takes are measured by
// the benchmark (scripts/bench-sync-pass --large).
TEST(sync_remote_listing, whole_passes_over_a_large_drive_of_long_paths_keep_their_memory_bounded) {
    if (::geteuid() != 0) GTEST_SKIP() << "a tmpfs needs root";
    LargeDriveServer server({.levels = 4, .folders = 8, .files = 60, .name_bytes = 74});
    ASSERT_EQ(server.entries(), 31'304u);
    TempDir tmp;
    if (::mount("tmpfs", tmp.path().c_str(), "tmpfs", 0, "size=512m") != 0)
        GTEST_SKIP() << "tmpfs mount: " << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{tmp.path()};
    const fs::path root = tmp.path() / "root";
    fs::create_directories(root);
    const std::uint64_t folders = 1 + 8 + 64 + 512;
    struct Pass {
        const char* label;
        std::uint64_t requests;  // the folders' listings, and a GET of each file on the first
    };
    for (const Pass& pass : {Pass{"first", folders + 30'720}, Pass{"no-change", folders}}) {
        SCOPED_TRACE(pass.label);
        const std::uint64_t before = server.requests();
        PassChild child(server.url(), root, tmp.path() / "state.db");
        EXPECT_EQ(child.wait(), "ok 0");
        std::printf("[ %s pass ] peak resident memory: %zu MiB\n", pass.label, child.peak_mib());
        EXPECT_LT(child.peak_mib(), 1024u);
        EXPECT_EQ(server.requests() - before, pass.requests);
    }
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) files += e.is_regular_file();
    EXPECT_EQ(files, 30'720u + 1);  // and the owner marker
    auto db = state::state_db_open(tmp.path() / "state.db");
    ASSERT_TRUE(db.ok());
    auto rows = state::state_db_rows(*db);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->size(), 31'304u);
}

// ---- servers asking to slow down ------------------------------------------------------------

// 429 and 503 end the pass at once, whatever step meets them, with the time the server named;
// 408 ends it too; 410 is a file gone since the listing, left for the next pass.
TEST_P(sync_remote, slow_down_statuses_end_the_pass_and_gone_is_a_race) {
    const std::int64_t now = std::time(nullptr);
    struct Case {
        const char* name;
        std::string method, rel;  // the request refused
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        bool ends;
        std::optional<std::int64_t> retry_at;
    };
    const std::vector<Case> cases = {
        {"429 with seconds on the zone's listing", "PROPFIND", "", 429, {{"Retry-After", "120"}}, true, now + 120},
        {"503 with a date on an upload", "PUT", "envoye.txt", 503, {{"Retry-After", "Fri, 31 Dec 2100 23:59:59 GMT"}},
         true, 4133980799},
        {"429 without a time on a download", "GET", "recu.txt", 429, {}, true, std::nullopt},
        {"408 on a new file's upload", "PUT", "nouveau.txt", 408, {}, true, std::nullopt},
        {"410 on a download", "GET", "recu.txt", 410, {}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemotePass t(GetParam());
        t.put_remote("recu.txt", "du drive");
        write_file(t.root() / "envoye.txt", "local");
        ASSERT_TRUE(t.pass().ok());
        // Work in both directions, in whatever order the plan takes it.
        write_file(t.root() / "envoye.txt", "local, modifié");
        t.put_remote("recu.txt", "du drive, modifié");
        write_file(t.root() / "nouveau.txt", "nouveau");
        ForwardingProxy::Rule rule{c.method, c.rel.empty() ? t.target("").substr(0, t.target("").size() - 1) : t.target(c.rel),
                                   c.status, false, 1, c.headers};
        t.proxy.add_rule(rule);

        auto s = t.pass();
        const std::string refused = c.method + " /Z" + (c.rel.empty() ? "" : "/" + c.rel);
        EXPECT_EQ(t.proxy.answered(), 1);
        if (c.ends) {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error().kind(), ErrorKind::Http);
            EXPECT_EQ(s.error().status(), c.status);
            EXPECT_EQ(s.error().message(), "Le serveur a répondu " + std::to_string(c.status) + ".");
            if (c.retry_at) {
                ASSERT_TRUE(s.error().retry_at().has_value());
                EXPECT_NEAR(static_cast<double>(*s.error().retry_at()), static_cast<double>(*c.retry_at), 5.0);
            } else {
                EXPECT_FALSE(s.error().retry_at().has_value());
            }
            // At once: the refused request is the pass's last.
            ASSERT_FALSE(t.requests().empty());
            EXPECT_EQ(t.requests().back(), refused);
        } else {
            ASSERT_TRUE(s.ok()) << s.error().message();
            EXPECT_THAT(t.requests(), Contains(refused));
            EXPECT_EQ(s->downloaded, 0u);
            EXPECT_EQ(s->uploaded, 2u);
            EXPECT_EQ(read_file(t.root() / "recu.txt"), "du drive");  // left for the next pass
        }
        // Once the drive answers again, everything goes through.
        auto after = t.pass();
        ASSERT_TRUE(after.ok()) << after.error().message();
        const Tree want = {{"envoye.txt", "local, modifié"}, {"nouveau.txt", "nouveau"}, {"recu.txt", "du drive, modifié"}};
        EXPECT_EQ(tree_of(t.root()), want);
        EXPECT_EQ(tree_of(t.drive()), want);
    }
}

// ---- tags that stay weak ---------------------------------------------------------------------

// A file whose listed tag stays weak after the pass's wait (a time in the future on Apache, a
// drive that only gives weak tags and refuses every If-Match) is written after a depth-0 re-read
// that matches the listing, without If-Match; every pass no longer ends on 412.
TEST_P(sync_remote, weak_tags_that_stay_weak_take_the_tagless_path) {
    struct Case {
        const char* name;
        bool future_time;
        bool weak_only_drive;
    };
    for (const Case c : {Case{"a drive time in the future", true, false}, Case{"a drive of weak tags", false, true}}) {
        SCOPED_TRACE(c.name);
        RemotePass t(GetParam());
        if (c.weak_only_drive) {
            t.proxy.set_rewrite([](const std::string& method, const std::string&, std::string&, std::string& body) {
                if (method != "PROPFIND") return;
                body = std::regex_replace(body, std::regex("(<lp[0-9]+:getetag>)\""), "$1W/\"");
            });
            ForwardingProxy::Rule weak{"PUT", "", 412};
            weak.when = [](const std::string& head) { return !header_of(head, "If-Match").empty(); };
            t.proxy.add_rule(weak);
            weak.method = "DELETE";
            t.proxy.add_rule(weak);
        }
        t.put_remote("a.txt", "drive a");
        t.put_remote("b.txt", "drive b");
        if (c.future_time) {
            const auto later = fs::file_time_type::clock::now() + std::chrono::hours(2);
            fs::last_write_time(t.drive() / "a.txt", later);
            fs::last_write_time(t.drive() / "b.txt", later);
        }
        ASSERT_TRUE(t.pass().ok());
        write_file(t.root() / "a.txt", "local a, modifié");
        fs::remove(t.root() / "b.txt");

        auto s = t.pass();
        ASSERT_TRUE(s.ok()) << s.error().message();
        EXPECT_EQ(s->uploaded, 1u);
        EXPECT_EQ(s->pushed, 1u);
        EXPECT_EQ(tree_of(t.drive()), (Tree{{"a.txt", "local a, modifié"}}));
        EXPECT_EQ(tree_of(t.root()), (Tree{{"a.txt", "local a, modifié"}}));
        EXPECT_EQ(t.row_keys(), (std::set<std::string>{"/Z/a.txt"}));
        EXPECT_EQ(t.rows().at("/Z/a.txt").remote_size, static_cast<std::int64_t>(std::string("local a, modifié").size()));
        // Each write went after a look at the file itself, and without If-Match.
        std::vector<std::string> writes;
        for (const auto& h : t.heads_of_last_pass()) {
            const std::string line = t.request_line(h);
            if (line.rfind("PUT", 0) == 0 || line.rfind("DELETE", 0) == 0) {
                writes.push_back(line);
                EXPECT_EQ(header_of(h, "If-Match"), "") << line;
            }
        }
        EXPECT_THAT(writes, ::testing::UnorderedElementsAre("PUT /Z/a.txt", "DELETE /Z/b.txt"));
        const auto req = t.requests();
        for (const std::string key : {"/Z/a.txt", "/Z/b.txt"}) {
            const auto write = std::find_if(req.begin(), req.end(), [&](const std::string& r) { return r.ends_with(" " + key) && r.rfind("PROPFIND", 0) != 0; });
            ASSERT_NE(write, req.end());
            ASSERT_NE(write, req.begin());
            EXPECT_EQ(*(write - 1), "PROPFIND " + key);
        }
    }
}

// ---- refused moves -------------------------------------------------------------------------

// A move the drive refuses with any status is sent in full under the new name (never over a
// file there) and the old name deleted; only a transport failure, 401, 407, 507 and the
// statuses that ask to slow down end the pass.
TEST_P(sync_remote, a_refused_move_is_sent_in_full_unless_the_refusal_stops_everything) {
    struct Case {
        int status;
        bool ends_pass;
    };
    const Case cases[] = {{502, false}, {500, false}, {504, false}, {403, false}, {409, false},
                          {401, true},  {407, true},  {507, true},  {503, true},  {0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        RemotePass t(GetParam());
        t.put_remote("a.txt", "contenu a");
        t.put_remote("autre.txt", "autre");
        ASSERT_TRUE(t.pass().ok());
        fs::rename(t.root() / "a.txt", t.root() / "b.txt");
        write_file(t.root() / "zz-apres.txt", "envoyé après");
        t.proxy.add_rule({"MOVE", t.target("a.txt"), c.status});

        auto s = t.pass();
        const auto req = t.requests();
        if (c.ends_pass) {
            ASSERT_FALSE(s.ok());
            EXPECT_THAT(req, Not(Contains("PUT /Z/b.txt")));
            EXPECT_THAT(req, Not(Contains("DELETE /Z/a.txt")));
            EXPECT_TRUE(fs::exists(t.drive() / "a.txt"));
            continue;
        }
        ASSERT_TRUE(s.ok()) << s.error().message();
        EXPECT_EQ(s->uploaded, 2u);  // b.txt in full, and the file after it
        EXPECT_EQ(s->moved, 0u);
        const Tree want = {{"autre.txt", "autre"}, {"b.txt", "contenu a"}, {"zz-apres.txt", "envoyé après"}};
        EXPECT_EQ(tree_of(t.drive()), want);
        EXPECT_EQ(tree_of(t.root()), want);
        EXPECT_EQ(t.row_keys(), (std::set<std::string>{"/Z/autre.txt", "/Z/b.txt", "/Z/zz-apres.txt"}));
        const auto heads = t.heads_of_last_pass();
        auto put = std::find_if(heads.begin(), heads.end(), [&](const std::string& h) { return t.request_line(h) == "PUT /Z/b.txt"; });
        ASSERT_NE(put, heads.end());
        EXPECT_EQ(header_of(*put, "If-None-Match"), "*");
        auto move = std::find(req.begin(), req.end(), "MOVE /Z/a.txt");
        auto full = std::find(req.begin(), req.end(), "PUT /Z/b.txt");
        auto del = std::find(req.begin(), req.end(), "DELETE /Z/a.txt");
        ASSERT_NE(del, req.end());
        EXPECT_LT(move, full);
        EXPECT_LT(full, del);
    }
}

// The new name sent in full, the drive then refuses to delete the old one: the failure names
// the old path, the one still on the drive, not the new one that went through.
TEST_P(sync_remote, a_refused_delete_after_a_refused_move_names_the_old_path) {
    RemotePass t(GetParam());
    t.put_remote("a.txt", "contenu a");
    ASSERT_TRUE(t.pass().ok());
    fs::rename(t.root() / "a.txt", t.root() / "b.txt");
    t.proxy.add_rule({"MOVE", t.target("a.txt"), 502});
    t.proxy.add_rule({"DELETE", t.target("a.txt"), 403});

    auto s = t.pass();
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().message(), ::testing::StartsWith("/Z/a.txt : ")) << s.error().message();
    EXPECT_THAT(s.error().message(), Not(HasSubstr("b.txt")));
    EXPECT_THAT(t.requests(), Contains("DELETE /Z/a.txt"));
    EXPECT_EQ(read_file(t.drive() / "b.txt"), "contenu a");
    EXPECT_EQ(read_file(t.drive() / "a.txt"), "contenu a");
    EXPECT_TRUE(t.row_keys().count("/Z/b.txt"));
}

// ---- writes another client overtakes ---------------------------------------------------------

// Another client writes the file between our PUT (or MOVE) and its check: the drive then shows
// other bytes, so no row records ours as agreed, and the next pass compares the bytes and keeps
// both versions.
TEST_P(sync_remote, a_write_overtaken_before_its_check_records_no_row) {
    struct Case {
        const char* name;
        bool move;
        std::string theirs;  // what the other client writes
    };
    for (const Case& c : {Case{"PUT, other size", false, "leur version, plus longue"},
                          Case{"PUT, same size", false, "leur version !!"},
                          Case{"MOVE, other size", true, "leur version, plus longue"}}) {
        SCOPED_TRACE(c.name);
        RemotePass t(GetParam());
        t.put_remote("a.txt", "version 1 .....");
        ASSERT_TRUE(t.pass().ok());
        std::string ours = "notre version !";  // as long as the same-size case's
        ForwardingProxy::Rule r;
        if (c.move) {
            fs::rename(t.root() / "a.txt", t.root() / "b.txt");
            ours = "version 1 .....";
            r = {"MOVE", t.target("a.txt"), 0, true, 1};
        } else {
            write_file(t.root() / "a.txt", ours);
            // Edited an hour ago by the clock: a change the walk sees, whatever its size.
            fs::last_write_time(t.root() / "a.txt", fs::file_time_type::clock::now() - std::chrono::hours(1));
            r = {"PUT", t.target("a.txt"), 0, true, 1};
        }
        const std::string key = c.move ? "b.txt" : "a.txt";
        // Apache gives no ETag with a PUT's answer: add the tag of what we wrote, as drives
        // that give one do, so that the same-size case is told apart by its tag.
        std::string our_tag;
        std::mutex mu;
        t.proxy.set_rewrite([&](const std::string& method, const std::string&, std::string& head, std::string&) {
            std::lock_guard lock(mu);
            if (method == "PUT" && !our_tag.empty()) head += "ETag: " + std::exchange(our_tag, {}) + "\r\n";
        });
        r.after = [&, key] {
            if (c.move) {
                t.put_remote(key, c.theirs);
                fs::last_write_time(t.drive() / key, fs::file_time_type::clock::now() + std::chrono::seconds(5));
                return;
            }
            auto direct = webdav::webdav_client_new(t.dav.drive_url(), WebDavServer::kUser, WebDavServer::kPassword);
            ASSERT_TRUE(direct.ok());
            auto mine = webdav::webdav_stat(*direct, "/Z/" + key);
            ASSERT_TRUE(mine.ok() && *mine && (*mine)->etag);
            {
                std::lock_guard lock(mu);
                our_tag = *(*mine)->etag;
            }
            t.put_remote(key, c.theirs);
            // Another second, as another client's write would most often carry.
            fs::last_write_time(t.drive() / key, fs::file_time_type::clock::now() + std::chrono::seconds(5));
        };
        t.proxy.add_rule(r);

        auto s = t.pass();
        ASSERT_TRUE(s.ok()) << s.error().message();
        EXPECT_EQ(s->uploaded + s->moved, 0u);
        EXPECT_EQ(t.rows().count("/Z/" + key), 0u);
        EXPECT_EQ(read_file(t.drive() / key), c.theirs);
        EXPECT_THAT(t.requests(), Contains("PROPFIND /Z/" + key));

        auto next = t.pass();
        ASSERT_TRUE(next.ok()) << next.error().message();
        ASSERT_EQ(next->conflicts.size(), 1u);
        const std::string copy = next->conflicts[0];
        const Tree want = {{key, c.theirs}, {copy, ours}};
        EXPECT_EQ(tree_of(t.root()), want);
        EXPECT_EQ(tree_of(t.drive()), want);
        EXPECT_EQ(t.row_keys(), (std::set<std::string>{"/Z/" + key, "/Z/" + copy}));
    }
}

// ---- a file rewritten while it is sent -------------------------------------------------------

// Rewritten in place during its upload with its size and time kept (only its change time moves):
// the drive's copy, a mix of two versions, is not recorded as equal; the item is left and the
// next pass sends the file again.
TEST_P(sync_remote, a_file_rewritten_during_its_upload_is_sent_again) {
    RemotePass t(GetParam());
    const std::string v1(1 << 20, '1'), v2(1 << 20, '2');
    write_file(t.root() / "gros.bin", v1);
    struct stat st{};
    ASSERT_EQ(::stat((t.root() / "gros.bin").c_str(), &st), 0);
    bool rewritten = false;
    t.events->on_progress = [&](const SyncProgress& p) {
        if (rewritten || p.name != "gros.bin" || p.direction != TransferDirection::Up) return;
        rewritten = true;
        int fd = ::open((t.root() / "gros.bin").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, v2.data(), v2.size(), 0), static_cast<ssize_t>(v2.size()));
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::futimens(fd, times), 0);
        ::close(fd);
    };

    auto s = t.pass();
    ASSERT_TRUE(rewritten);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->uploaded, 0u);
    EXPECT_THAT(t.events->activities, Not(Contains("uploaded /Z/gros.bin")));
    ASSERT_EQ(t.rows().count("/Z/gros.bin"), 1u);
    const auto row = t.rows().at("/Z/gros.bin");
    EXPECT_EQ(row.remote_size, 1 << 20);
    EXPECT_FALSE(row.local_size.has_value());  // not recorded as equal
    EXPECT_TRUE(read_file(t.drive() / "gros.bin") != v2);  // a mix of the two

    t.events->on_progress = nullptr;
    auto again = t.pass();
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->uploaded, 1u);
    EXPECT_EQ(again->conflicts.size(), 0u);
    EXPECT_TRUE(read_file(t.drive() / "gros.bin") == v2);
    EXPECT_TRUE(tree_of(t.root()) == (Tree{{"gros.bin", v2}}));
    EXPECT_EQ(t.rows().at("/Z/gros.bin").local_size, 1 << 20);

    auto idle = t.pass();
    ASSERT_TRUE(idle.ok());
    EXPECT_EQ(*idle, SyncSummary{});
}

// ---- a save by rename while the file is sent --------------------------------------------------

// Editors save by writing a new file and renaming it over the name. Done while the old version is
// on its way up, the upload still sent one whole version: it counts, its row holds what was sent,
// and the next pass sends the new file as an ordinary edit. Saving at every upload never ends a
// pass in error.
TEST_P(sync_remote, a_save_by_rename_during_an_upload_counts_the_upload) {
    RemotePass t(GetParam());
    const fs::path doc = t.root() / "doc.odt";
    auto version = [](int n) { return std::string(1 << 20, static_cast<char>('a' + n)); };
    write_file(doc, version(0));
    int at_name = 0;
    bool saved = false;
    t.events->on_progress = [&](const SyncProgress& p) {
        if (saved || p.name != "doc.odt" || p.direction != TransferDirection::Up) return;
        saved = true;
        write_file(t.root() / ".~lock-doc.tmp", version(at_name + 1));
        ASSERT_EQ(::rename((t.root() / ".~lock-doc.tmp").c_str(), doc.c_str()), 0);
        ++at_name;
    };

    for (int pass = 0; pass < 4; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass + 1));
        saved = false;
        struct stat sent{};
        ASSERT_EQ(::stat(doc.c_str(), &sent), 0);
        const int sent_version = at_name;
        auto s = t.pass();
        ASSERT_TRUE(saved);
        ASSERT_TRUE(s.ok()) << s.error().message();
        EXPECT_EQ(s->uploaded, 1u);
        EXPECT_THAT(t.events->activities, Contains("uploaded /Z/doc.odt"));
        const auto requests = t.requests();
        EXPECT_EQ(std::count(requests.begin(), requests.end(), "PUT /Z/doc.odt"), 1);
        // The drive holds the version that was read, whole; the folder the newer one.
        EXPECT_TRUE(read_file(t.drive() / "doc.odt") == version(sent_version));
        EXPECT_TRUE(tree_of(t.root()) == (Tree{{"doc.odt", version(at_name)}}));
        const auto row = t.rows().at("/Z/doc.odt");
        EXPECT_EQ(row.local_size, 1 << 20);
        EXPECT_EQ(row.local_mtime, sent.st_mtim.tv_sec);
        EXPECT_EQ(row.local_mtime_nsec, sent.st_mtim.tv_nsec);
        state::LeftCounts left;
        ASSERT_TRUE(state::state_db_left_counts(t.ctx.db, left).ok());
        EXPECT_TRUE(left.empty());
    }

    t.events->on_progress = nullptr;
    auto last = t.pass();
    ASSERT_TRUE(last.ok()) << last.error().message();
    EXPECT_EQ(last->uploaded, 1u);
    EXPECT_TRUE(read_file(t.drive() / "doc.odt") == version(4));
    auto idle = t.pass();
    ASSERT_TRUE(idle.ok());
    EXPECT_EQ(*idle, SyncSummary{});
    EXPECT_THAT(t.methods(), Each("PROPFIND"));
}

// Saved by rename during its upload, the new file carrying the old one's size and modification
// time to the nanosecond (a copy or an unpacker that keeps times): the row cannot tell it from
// what was sent, so it keeps no local side. The next pass sends the new version, with no conflict
// copy; the passes after it send only PROPFINDs.
TEST_P(sync_remote, a_save_by_rename_with_the_old_stamp_during_an_upload_is_sent_next_pass) {
    RemotePass t(GetParam());
    const fs::path doc = t.root() / "doc.odt";
    const std::string old_version(1 << 20, 'B'), new_version(1 << 20, 'C');
    write_file(doc, old_version);
    // Nanoseconds of their own, so that a time kept only to the second would not match.
    const timespec at[2] = {{1'700'000'000, 0}, {1'700'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, doc.c_str(), at, 0), 0);
    struct stat sent{};
    ASSERT_EQ(::stat(doc.c_str(), &sent), 0);
    bool saved = false;
    t.events->on_progress = [&](const SyncProgress& p) {
        if (saved || p.name != "doc.odt" || p.direction != TransferDirection::Up) return;
        saved = true;
        const fs::path tmp = t.root() / ".~lock-doc.tmp";
        write_file(tmp, new_version);
        const timespec times[2] = {sent.st_atim, sent.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, tmp.c_str(), times, 0), 0);
        ASSERT_EQ(::rename(tmp.c_str(), doc.c_str()), 0);
    };

    auto s = t.pass();
    ASSERT_TRUE(saved);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->uploaded, 1u);
    struct stat now{};
    ASSERT_EQ(::stat(doc.c_str(), &now), 0);
    ASSERT_NE(now.st_ino, sent.st_ino);
    ASSERT_EQ(now.st_mtim.tv_nsec, sent.st_mtim.tv_nsec);
    EXPECT_TRUE(read_file(t.drive() / "doc.odt") == old_version);
    const auto row = t.rows().at("/Z/doc.odt");
    EXPECT_EQ(row.remote_size, 1 << 20);
    EXPECT_FALSE(row.local_size.has_value());
    EXPECT_FALSE(row.local_mtime_nsec.has_value());
    state::LeftCounts left;
    ASSERT_TRUE(state::state_db_left_counts(t.ctx.db, left).ok());
    EXPECT_TRUE(left.empty());

    t.events->on_progress = nullptr;
    auto next = t.pass();
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(next->uploaded, 1u);
    EXPECT_TRUE(next->conflicts.empty());
    const auto requests = t.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "PUT /Z/doc.odt"), 1);
    EXPECT_THAT(t.methods(), Not(Contains("GET")));
    EXPECT_TRUE(read_file(t.drive() / "doc.odt") == new_version);
    EXPECT_TRUE(tree_of(t.root()) == (Tree{{"doc.odt", new_version}}));
    EXPECT_EQ(t.rows().at("/Z/doc.odt").local_mtime_nsec, sent.st_mtim.tv_nsec);

    for (int i = 0; i < 2; ++i) {
        auto idle = t.pass();
        ASSERT_TRUE(idle.ok()) << idle.error().message();
        EXPECT_EQ(*idle, SyncSummary{});
        EXPECT_THAT(t.methods(), Each("PROPFIND"));
    }
}

// On a file system with whole-second times (ext4 with 128-byte inodes), an editor's save by
// rename within the second of the old version keeps its size and stamp, change times included.
// The race is retried until the save fell within that second.
TEST_P(sync_remote, a_save_within_the_second_on_a_whole_second_file_system_is_sent) {
    RemotePass t(GetParam());
    homvale::testing::LoopMount mount(t.tmp.path() / "secondes.img", t.root());
    if (!mount.mounted()) GTEST_SKIP() << "no whole-second file system: " << mount.why_not();
    {
        const fs::path probe = t.root() / "probe";
        write_file(probe, "x");
        const timespec at[2] = {{1'700'000'000, 500'000'000}, {1'700'000'000, 500'000'000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, probe.c_str(), at, 0), 0);
        struct stat st{};
        ASSERT_EQ(::stat(probe.c_str(), &st), 0);
        fs::remove(probe);
        if (st.st_mtim.tv_nsec != 0) GTEST_SKIP() << "the file system keeps nanoseconds";
    }
    const std::string old_version(1 << 20, 'B'), new_version(1 << 20, 'C');
    int attempts = 0;
    bool within = false;
    while (!within && attempts < 10) {
        ++attempts;
        SCOPED_TRACE("attempt " + std::to_string(attempts));
        const std::string name = "doc-" + std::to_string(attempts) + ".odt";
        const fs::path doc = t.root() / name;
        write_file(doc, old_version);
        struct stat sent{};
        ASSERT_EQ(::stat(doc.c_str(), &sent), 0);
        bool saved = false;
        t.events->on_progress = [&](const SyncProgress& p) {
            if (saved || p.name != name || p.direction != TransferDirection::Up) return;
            saved = true;
            const fs::path tmp = t.root() / (".~lock-" + name);
            write_file(tmp, new_version);
            ASSERT_EQ(::rename(tmp.c_str(), doc.c_str()), 0);
        };
        auto s = t.pass();
        t.events->on_progress = nullptr;
        ASSERT_TRUE(saved);
        ASSERT_TRUE(s.ok()) << s.error().message();
        EXPECT_EQ(s->uploaded, 1u);
        struct stat now{};
        ASSERT_EQ(::stat(doc.c_str(), &now), 0);
        within = now.st_mtim.tv_sec == sent.st_mtim.tv_sec;

        auto next = t.pass();
        ASSERT_TRUE(next.ok()) << next.error().message();
        EXPECT_EQ(next->uploaded, 1u);
        EXPECT_TRUE(next->conflicts.empty());
        EXPECT_THAT(t.methods(), Not(Contains("GET")));
        EXPECT_TRUE(read_file(t.drive() / name) == new_version);
        EXPECT_EQ(tree_of(t.root()), tree_of(t.drive()));
        auto idle = t.pass();
        ASSERT_TRUE(idle.ok()) << idle.error().message();
        EXPECT_EQ(*idle, SyncSummary{});
        EXPECT_THAT(t.methods(), Each("PROPFIND"));
    }
    ASSERT_TRUE(within) << "every save crossed a second in " << attempts << " attempts";
    std::cout << "the save fell within the second on attempt " << attempts << "\n";
}

// The conflict copy's upload keeps its own reason: a copy rewritten in place while it is sent is
// "modified during the pass", not a name taken on the drive, and it is sent again next pass.
TEST_P(sync_remote, a_conflict_copy_rewritten_while_sent_keeps_its_own_reason) {
    TempDir logs;
    log::LogSettings ls;
    ls.to_stdout = false;
    ls.directory = logs.path();
    ls.max_file_size = 1 << 24;
    ASSERT_TRUE(log::init(ls).ok());
    struct Shutdown {
        ~Shutdown() { log::shutdown(); }
    } shutdown;

    RemotePass t(GetParam());
    write_file(t.root() / "rapport.txt", "commun");
    ASSERT_TRUE(t.pass().ok());
    const std::string mine(1 << 20, 'm'), rewritten(1 << 20, 'r');
    write_file(t.root() / "rapport.txt", mine);
    t.put_remote("rapport.txt", "version du drive");
    bool done = false;
    t.events->on_progress = [&](const SyncProgress& p) {
        if (done || p.direction != TransferDirection::Up || p.name == "rapport.txt") return;
        done = true;
        const fs::path copy = t.root() / p.name;
        struct stat st{};
        ASSERT_EQ(::stat(copy.c_str(), &st), 0);
        int fd = ::open(copy.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, rewritten.data(), rewritten.size(), 0), static_cast<ssize_t>(rewritten.size()));
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::futimens(fd, times), 0);
        ::close(fd);
    };
    auto s = t.pass();
    ASSERT_TRUE(done);
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_EQ(s->conflicts.size(), 1u);
    const std::string copy_key = "/Z/" + s->conflicts[0];
    EXPECT_FALSE(t.rows().at(copy_key).local_size.has_value());
    const std::string log_text = read_file(logs.path() / "homvale.log");
    EXPECT_THAT(log_text, HasSubstr(copy_key + " : modifié pendant la passe — repris à la prochaine passe"));
    EXPECT_THAT(log_text, Not(HasSubstr("nom déjà pris")));

    t.events->on_progress = nullptr;
    auto again = t.pass();
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->uploaded, 1u);
    EXPECT_TRUE(read_file(t.drive() / s->conflicts[0]) == rewritten);
    EXPECT_TRUE(tree_of(t.root()) == tree_of(t.drive()));
}

// ---- an edit within the second the pass read the file ---------------------------------------

// A file rewritten with the same size within the second in which a pass read it (sent it, or
// fetched it) has the whole-second stamp of its row; its nanoseconds tell the edit apart, and the
// next pass sends it. The rewrite is given that second itself, with other nanoseconds, as one
// made within it leaves the file: no race with the clock, whatever the machine's speed.
TEST_P(sync_remote, an_edit_within_the_second_of_the_pass_is_sent) {
    struct Case {
        const char* name;
        bool fetched;  // the first pass fetches the file from the drive instead of sending it
    };
    for (const Case c : {Case{"sent by the pass", false}, Case{"fetched by the pass", true}}) {
        SCOPED_TRACE(c.name);
        RemotePass t(GetParam());
        const std::string name = "fiche.txt";
        const std::string first(64, 'A'), second(64, 'B');
        if (c.fetched) t.put_remote(name, first);
        else write_file(t.root() / name, first);
        auto s = t.pass();
        ASSERT_TRUE(s.ok()) << s.error().message();
        ASSERT_EQ(c.fetched ? s->downloaded : s->uploaded, 1u);
        const auto row = t.rows().at("/Z/" + name);
        ASSERT_EQ(row.local_size, 64);
        ASSERT_TRUE(row.local_mtime && row.local_mtime_nsec);
        write_file(t.root() / name, second);
        const timespec stamp[2] = {{0, UTIME_OMIT},
                                   {static_cast<time_t>(*row.local_mtime), (*row.local_mtime_nsec + 1) % 1'000'000'000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (t.root() / name).c_str(), stamp, 0), 0);
        auto next = t.pass();
        ASSERT_TRUE(next.ok()) << next.error().message();
        // The rewrite is sent, and nothing else moves.
        EXPECT_EQ(next->uploaded, 1u);
        EXPECT_EQ(next->conflicts.size(), 0u);
        EXPECT_EQ(read_file(t.drive() / name), second);
        EXPECT_EQ(tree_of(t.root()), tree_of(t.drive()));
        auto idle = t.pass();
        ASSERT_TRUE(idle.ok());
        EXPECT_EQ(*idle, SyncSummary{});
        EXPECT_THAT(t.methods(), Each("PROPFIND"));
    }
}

// Rows written by today's version (no nanoseconds kept beside them) still read as agreed: the
// pass after opening such a database transfers nothing and asks only for the listings.
TEST_P(sync_remote, rows_of_a_database_without_local_times_stay_agreed) {
    RemotePass t(GetParam());
    write_file(t.root() / "a.txt", "un");
    write_file(t.root() / "d/b.txt", "deux");
    t.put_remote("c.txt", "trois");
    auto first = t.pass();
    ASSERT_TRUE(first.ok()) << first.error().message();
    const auto rows_before = t.rows();
    // The database as today's version leaves it: the same rows, without the table beside them.
    const fs::path file = t.ctx.db->path();
    t.ctx.db.reset();
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE local_times", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }
    auto db = state::state_db_open(file);
    ASSERT_TRUE(db.ok());
    t.ctx.db = *db;
    auto idle = t.pass();
    ASSERT_TRUE(idle.ok()) << idle.error().message();
    EXPECT_EQ(*idle, SyncSummary{});
    EXPECT_THAT(t.methods(), Each("PROPFIND"));
    auto rows = t.rows();
    ASSERT_EQ(rows.size(), rows_before.size());
    for (const auto& [k, r] : rows_before) {
        auto expected = r;
        expected.local_mtime_nsec.reset();
        expected.local_fingerprint.reset();
        EXPECT_EQ(rows.at(k), expected) << k;
    }
}

// ---- conflict copies on a file system without RENAME_NOREPLACE ------------------------------

// On FUSE the conflict copy is set aside by a link and an unlink; the kernel refreshes the copy's
// change time about a second later. The copy's upload, straddling that refresh, is not taken for
// a rewrite: it is sent once, recorded, and not sent again.
TEST_P(sync_remote, a_conflict_copy_on_fuse_is_sent_once) {
    RemotePass t(GetParam());
    TempDir backing;
    homvale::testing::BindMount mount(backing.path(), t.root());
    if (!mount.mounted()) GTEST_SKIP() << "no FUSE folder: " << mount.why_not();
    write_file(t.root() / "rapport.txt", "commun");
    ASSERT_TRUE(t.pass().ok());
    const std::string mine(256 * 1024, 'm');
    write_file(t.root() / "rapport.txt", mine);
    t.put_remote("rapport.txt", "version du drive");
    bool waited = false;
    t.events->on_progress = [&](const SyncProgress& p) {
        if (waited || p.direction != TransferDirection::Up || p.name == "rapport.txt") return;
        waited = true;
        // Until the kernel forgets the link count it cached at the link (2): the refresh.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        struct stat st{};
        while (::stat((t.root() / p.name).c_str(), &st) == 0 && st.st_nlink != 1 &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(st.st_nlink, 1u);
    };
    auto s = t.pass();
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_TRUE(waited);
    ASSERT_EQ(s->conflicts.size(), 1u);
    const std::string copy = s->conflicts[0];
    const auto requests = t.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "PUT /Z/" + copy), 1);
    EXPECT_EQ(t.rows().at("/Z/" + copy).local_size, static_cast<std::int64_t>(mine.size()));
    const Tree want{{"rapport.txt", "version du drive"}, {copy, mine}};
    EXPECT_TRUE(tree_of(t.root()) == want);
    EXPECT_TRUE(tree_of(t.drive()) == want);
    state::LeftCounts left;
    ASSERT_TRUE(state::state_db_left_counts(t.ctx.db, left).ok());
    EXPECT_TRUE(left.empty());

    t.events->on_progress = nullptr;
    for (int i = 0; i < 2; ++i) {
        auto idle = t.pass();
        ASSERT_TRUE(idle.ok()) << idle.error().message();
        EXPECT_EQ(*idle, SyncSummary{});
        EXPECT_THAT(t.methods(), Each("PROPFIND"));
    }
}

INSTANTIATE_TEST_SUITE_P(drive, sync_remote, ::testing::Values("", "/partage/mon drive"),
                         [](const auto& info) { return info.param.empty() ? "at_root" : "under_a_path"; });

}  // namespace
