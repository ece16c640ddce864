// Single transfers against the real drive: partial files, progress, rows, and the folder handles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "state/state_db.hpp"
#include "support/scripted_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/webdav_server.hpp"
#include "sync/paths.hpp"
#include "sync/execute.hpp"
#include "sync/transfer.hpp"
#include "sync/walk.hpp"
#include "webdav/client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace homvale;
using namespace homvale::sync;
using homvale::testing::read_file;
using homvale::testing::TempDir;
using homvale::testing::WebDavServer;
using homvale::testing::write_file;

// Event sink for the transfers: activity reports are dropped, and every progress report is
// appended to `seen` under `m`, so concurrent reports cannot race on the vector. The tests read
// `seen` only after the transfer call has returned. An empty `seen` is how a test proves that
// nothing was reported at all.
struct Progresses : SyncEvents {
    void activity(SyncActivity) override {}
    void progress(SyncProgress p) override {
        std::lock_guard lock(m);
        seen.push_back(p);
    }
    std::mutex m;
    std::vector<SyncProgress> seen;
};

// Each test gets a WebDAV server whose folder "Z" backs the zone "/Z", and a temporary sync root
// with its own state database. A PassContext ties the client, root, zone, database and event sink
// together. The LocalTree is opened once in SetUp and reused by every call in a test, so a folder
// changed after SetUp is met through the tree's earlier view, as within one pass.
class sync_transfer : public ::testing::Test {
protected:
    void SetUp() override {
        // The server's zone folder has to exist before anything is written under it; remote()
        // calls fix_ownership again after each write for the same reason.
        fs::create_directories(dav.root() / "Z");
        dav.fix_ownership();
        fs::create_directories(tmp.path() / "root");
        auto client = webdav::webdav_client_new(dav.url(), WebDavServer::kUser, WebDavServer::kPassword);
        ASSERT_TRUE(client.ok());
        auto db = state::state_db_open(tmp.path() / "state.db");
        ASSERT_TRUE(db.ok());
        ctx.client = *client;
        ctx.root = tmp.path() / "root";
        ctx.zone = "/Z";
        ctx.db = *db;
        ctx.events = events;
        // Opened last, once the root folder exists: LocalTree::open fails on a missing root, as
        // the walk tests show.
        auto t = LocalTree::open(ctx.root, ctx.zone);
        ASSERT_TRUE(t.ok());
        tree.emplace(std::move(*t));
    }
    // Puts a file on the drive under the zone and returns the entry a remote listing would give
    // for it: content.size() bytes and a fixed modification time, which the row checks compare
    // with remote_mtime.
    RemoteEntry remote(const std::string& rel, const std::string& content) {
        write_file(dav.root() / "Z" / rel, content);
        dav.fix_ownership();
        return RemoteEntry{false, content.size(), 1700000000};
    }
    // Linear search over every state row for an exact key such as "/Z/sub/big.bin", zone included.
    // It gives nullopt when no row has that key, which is how a failed transfer is shown to have
    // recorded nothing.
    std::optional<state::StateRow> row(const std::string& key) {
        auto rows = state::state_db_rows(ctx.db);
        for (auto& r : *rows)
            if (r.path == key) return r;
        return std::nullopt;
    }

    WebDavServer dav;
    TempDir tmp;
    // The same shared sink is handed to ctx.events in SetUp, so what a transfer reports through
    // the context is what the test reads here.
    std::shared_ptr<Progresses> events = std::make_shared<Progresses>();
    PassContext ctx;
    std::optional<LocalTree> tree;
};

// A 300000-byte download must start its partial file afresh and rename it onto the target. It must
// also leave a state row with the remote size and time and the local size.
TEST_F(sync_transfer, download_goes_through_a_fresh_partial_file_and_records_the_row) {
    const std::string body(300000, 'x');
    RemoteEntry e = remote("sub/big.bin", body);
    // A leftover from an earlier attempt sits at the partial name. The exact body check below
    // fails if the download appended to it or reused it.
    write_file(ctx.root / "sub" / "big.bin.homvale-part", "stale");
    auto out = download_to_part(ctx, *tree, "/Z/sub/big.bin", e, std::nullopt);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(*out, LocalOutcome::Done);
    EXPECT_EQ(read_file(ctx.root / "sub" / "big.bin"), body);
    EXPECT_FALSE(fs::exists(ctx.root / "sub" / "big.bin.homvale-part"));
    ASSERT_FALSE(events->seen.empty());
    // At most 101 reports for 300000 bytes, whatever size each read takes, so the number of
    // progress events stays bounded.
    EXPECT_LE(events->seen.size(), 101u);
    // The last report covers the whole file: done and total both equal the body size.
    EXPECT_EQ(events->seen.back().done, body.size());
    EXPECT_EQ(events->seen.back().total, body.size());
    EXPECT_EQ(events->seen.back().direction, TransferDirection::Down);
    auto r = row("/Z/sub/big.bin");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->remote_size, 300000);
    EXPECT_EQ(r->remote_mtime, 1700000000);
    EXPECT_EQ(r->local_size, 300000);
}

TEST_F(sync_transfer, failed_download_leaves_the_target_and_no_partial_file) {
    write_file(ctx.root / "avis.pdf", "mine");
    write_file(ctx.root / "avis.pdf.homvale-part", "stale");
    // Nothing was written on the server at avis.pdf, so the GET fails with NotFound; the size and
    // time given here are never reached.
    RemoteEntry missing{false, 10, 1};
    struct stat st{};
    ASSERT_EQ(::stat((ctx.root / "avis.pdf").c_str(), &st), 0);
    // The local file's stat, as the walk saw it, stands for what the pass believes is on disk at
    // the target.
    auto out = download_to_part(ctx, *tree, "/Z/avis.pdf", missing,
                                walked_file(st));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind(), ErrorKind::NotFound);
    // On failure the existing target is untouched, the stale partial file is removed too, and no
    // row is written.
    EXPECT_EQ(read_file(ctx.root / "avis.pdf"), "mine");
    EXPECT_FALSE(fs::exists(ctx.root / "avis.pdf.homvale-part"));
    EXPECT_FALSE(row("/Z/avis.pdf"));
}

// Zero-byte files in both directions: the download makes an empty file and a row, and the upload
// makes an empty file on the drive and a row. Neither sends a single progress report.
TEST_F(sync_transfer, empty_files_move_without_progress) {
    RemoteEntry e = remote("vide.txt", "");
    ASSERT_TRUE(download_to_part(ctx, *tree, "/Z/vide.txt", e, std::nullopt).ok());
    EXPECT_EQ(fs::file_size(ctx.root / "vide.txt"), 0u);
    EXPECT_EQ(row("/Z/vide.txt")->local_size, 0);

    write_file(ctx.root / "zero.txt", "");
    ASSERT_TRUE(upload_with_progress(ctx, *tree, "/Z/zero.txt").ok());
    EXPECT_TRUE(fs::exists(dav.root() / "Z" / "zero.txt"));
    EXPECT_EQ(row("/Z/zero.txt")->remote_size, 0);
    EXPECT_TRUE(events->seen.empty());
}

// The upload reports cumulative bytes after each chunk, with the same name and total each time.
TEST_F(sync_transfer, upload_reports_progress_per_chunk_and_records_both_sides) {
    write_file(ctx.root / "dix.bin", std::string(10000, 'y'));
    ASSERT_TRUE(upload_with_progress(ctx, *tree, "/Z/dix.bin").ok());
    EXPECT_EQ(read_file(dav.root() / "Z" / "dix.bin"), std::string(10000, 'y'));
    std::vector<std::uint64_t> done;
    for (const auto& p : events->seen) {
        EXPECT_EQ(p.name, "dix.bin");
        EXPECT_EQ(p.total, 10000u);
        done.push_back(p.done);
    }
    // With 4096-byte chunks, 10000 bytes go as 4096 + 4096 + 1808, so the cumulative reports are
    // 4096, 8192 and 10000.
    EXPECT_EQ(done, (std::vector<std::uint64_t>{4096, 8192, 10000}));
    auto r = row("/Z/dix.bin");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->remote_size, 10000);
    EXPECT_EQ(r->local_size, 10000);
    // An upload records both times as well as both sizes.
    EXPECT_TRUE(r->remote_mtime && r->local_mtime);
}

// "ln" inside the root is a link to a folder outside it. The download must fail when it comes to
// make that folder, naming the link in its error, and nothing may land in "outside". The upload
// fails when it tries to read through the same link.
TEST_F(sync_transfer, nothing_is_written_through_a_linked_folder) {
    fs::create_directories(tmp.path() / "outside");
    fs::create_symlink(tmp.path() / "outside", ctx.root / "ln");
    RemoteEntry e = remote("ln/x.txt", "r");
    auto out = download_to_part(ctx, *tree, "/Z/ln/x.txt", e, std::nullopt);
    ASSERT_FALSE(out.ok());
    EXPECT_THAT(out.error().text(), ::testing::StartsWith("création de " + (ctx.root / "ln").string() + " : "));
    EXPECT_TRUE(fs::is_empty(tmp.path() / "outside"));
    auto up = upload_with_progress(ctx, *tree, "/Z/ln/x.txt");
    ASSERT_FALSE(up.ok());
    EXPECT_THAT(up.error().text(), ::testing::StartsWith("lecture de "));
}

// Downloads into several folders through one tree, followed by two changes to the folders after
// that tree saw them: a deleted folder, then a folder swapped for a link.
TEST_F(sync_transfer, kept_folder_handles_follow_the_keys_and_a_folder_gone_meanwhile_waits_for_the_next_pass) {
    // The order moves between a/b, a/c and d and comes back to a/b, so the tree's handle for a
    // folder is reused after other folders were used in between.
    const std::vector<std::string> keys = {"a/b/un.txt", "a/b/deux.txt", "a/c/trois.txt", "d/quatre.txt", "a/b/cinq.txt"};
    for (const auto& rel : keys) {
        RemoteEntry e = remote(rel, rel);
        auto out = download_to_part(ctx, *tree, "/Z/" + rel, e, std::nullopt);
        ASSERT_TRUE(out.ok()) << rel << ": " << out.error().message();
        EXPECT_EQ(read_file(ctx.root / rel), rel);
    }
    // The kept handle of "a/b" now names a deleted folder: it is not used, and nothing is made
    // again at its name this pass; the file waits for the next one, which makes the folder.
    fs::remove_all(ctx.root / "a");
    RemoteEntry e = remote("a/b/six.txt", "six");
    auto out = download_to_part(ctx, *tree, "/Z/a/b/six.txt", e, std::nullopt);
    ASSERT_FALSE(out.ok());
    // A Race failure is one the next pass retries; the old tree must not have created "a" again.
    EXPECT_EQ(failure_scope(out.error()), FailureScope::Race) << out.error().message();
    EXPECT_FALSE(fs::exists(ctx.root / "a"));
    {
        // A tree opened afresh, as the next pass would open it, makes a/b again, and the same
        // download succeeds.
        auto next = LocalTree::open(ctx.root, ctx.zone);
        ASSERT_TRUE(next.ok());
        out = download_to_part(ctx, *next, "/Z/a/b/six.txt", e, std::nullopt);
        ASSERT_TRUE(out.ok()) << out.error().message();
        EXPECT_EQ(read_file(ctx.root / "a" / "b" / "six.txt"), "six");
    }
    // A folder swapped for a link since the last walk is still never written through.
    fs::remove_all(ctx.root / "a");
    fs::create_directories(tmp.path() / "outside");
    fs::create_symlink(tmp.path() / "outside", ctx.root / "a");
    e = remote("a/b/sept.txt", "sept");
    // This is the old tree, whose view of "a" predates the swap for a link: the download must
    // still fail and write nothing outside.
    out = download_to_part(ctx, *tree, "/Z/a/b/sept.txt", e, std::nullopt);
    EXPECT_FALSE(out.ok());
    EXPECT_TRUE(fs::is_empty(tmp.path() / "outside"));
}

TEST_F(sync_transfer, a_download_cut_short_never_reaches_the_target) {
    // A scripted response that announces 100 bytes and sends only 50, so the transfer breaks off
    // mid-body.
    homvale::testing::ScriptedHttpServer server(
        {{{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'z'), {}}}, true}});
    auto client = webdav::webdav_client_new(server.url(), "u", "t");
    ASSERT_TRUE(client.ok());
    ctx.client = *client;
    write_file(ctx.root / "doc.txt", "mine");
    struct stat st{};
    ASSERT_EQ(::stat((ctx.root / "doc.txt").c_str(), &st), 0);
    // The entry announces 100 bytes to match the response; the walked stat describes the local
    // "mine" file that must survive.
    auto out = download_to_part(ctx, *tree, "/Z/doc.txt", RemoteEntry{false, 100, 1},
                                walked_file(st));
    ASSERT_FALSE(out.ok());
    // A short body is a Network error, and the target, the partial name and the rows stay as they
    // were.
    EXPECT_EQ(out.error().kind(), ErrorKind::Network);
    EXPECT_EQ(read_file(ctx.root / "doc.txt"), "mine");
    EXPECT_FALSE(fs::exists(ctx.root / "doc.txt.homvale-part"));
    EXPECT_FALSE(row("/Z/doc.txt"));
}

// Runs a program without a shell; its exit status.
int run(std::vector<std::string> args) {
    // Forks and runs args directly through execvp, which searches PATH. The child exits with 127
    // if exec fails, as a shell does for a command not found. args is taken by value, so the char
    // pointers into its strings stay valid in the child until exec.
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Returns the exit status of a normal exit, or -1 when the child died from a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Needs root and /dev/fuse to mount bindfs over "under" at "over". On a bindfs that answers
// RENAME_NOREPLACE with EINVAL, rename_noreplace must still refuse to replace an existing name
// (EEXIST) and still rename onto a free one. Downloads and the conflict copy made through it must
// never replace a file.
TEST_F(sync_transfer, without_rename_noreplace_downloads_and_copies_arrive_and_never_replace) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting bindfs needs root; skipped";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here; skipped";
    const fs::path under = tmp.path() / "under", over = tmp.path() / "over";
    fs::create_directories(under);
    fs::create_directories(over);
    if (run({"bindfs", under.string(), over.string()}) != 0) GTEST_SKIP() << "bindfs could not mount; skipped";
    // Its destructor unmounts on every way out of the test after this point, ASSERT failures and
    // skips included.
    struct Unmount {
        fs::path p;
        ~Unmount() { run({"fusermount3", "-u", p.string()}); }
    } unmount{over};

    write_file(over / "a", "a");
    write_file(over / "b", "b");
    Fd dir(::open(over.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
    // Probes the raw system call: success, or any error other than EINVAL, means this mount takes
    // the flag and there is no fallback to test. A successful probe has renamed "a" to "x", but
    // the test is skipped then.
    if (::syscall(SYS_renameat2, dir.get(), "a", dir.get(), "x", RENAME_NOREPLACE) == 0 || errno != EINVAL)
        GTEST_SKIP() << "this bindfs takes RENAME_NOREPLACE; nothing to fall back from";
    // "b" exists, so the fallback refuses with EEXIST and b keeps its content.
    EXPECT_EQ(rename_noreplace(dir.get(), "a", "b"), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(over / "b"), "b");
    EXPECT_EQ(rename_noreplace(dir.get(), "a", "c"), 0);
    EXPECT_EQ(read_file(over / "c"), "a");
    EXPECT_FALSE(fs::exists(over / "a"));

    // A sync root on that mount: a download arrives; one whose name was taken meanwhile leaves
    // the local file alone; a conflict copy is set aside next to the file.
    ctx.root = over;
    auto t = LocalTree::open(over, "/Z");
    ASSERT_TRUE(t.ok());
    RemoteEntry e = remote("neuf.txt", "du drive");
    auto out = download_to_part(ctx, *t, "/Z/neuf.txt", e, std::nullopt);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(*out, LocalOutcome::Done);
    EXPECT_EQ(read_file(over / "neuf.txt"), "du drive");

    // A local pris.txt appears with no walked state (nullopt), so the download finds its name
    // taken. The outcome is Changed and the local file stays as it is.
    RemoteEntry taken = remote("pris.txt", "du drive");
    write_file(over / "pris.txt", "local");
    out = download_to_part(ctx, *t, "/Z/pris.txt", taken, std::nullopt);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(*out, LocalOutcome::Changed);
    EXPECT_EQ(read_file(over / "pris.txt"), "local");

    struct stat st{};
    ASSERT_EQ(::stat((over / "pris.txt").c_str(), &st), 0);
    // With the walked stat, both sides are settled. The local content is set aside as a conflict
    // copy in the same folder, under the name key_name takes from copy_key, and the target gets
    // the drive's content.
    auto both = settle_both_sides(ctx, *t, "/Z/pris.txt", taken,
                                  walked_file(st), {});
    ASSERT_TRUE(both.ok()) << both.error().message();
    ASSERT_EQ(both->outcome, BothOutcome::Copied);
    EXPECT_EQ(read_file(over / std::string(key_name(both->copy_key))), "local");
    EXPECT_EQ(read_file(over / "pris.txt"), "du drive");
    // None of these paths leaves a partial file on the mount.
    for (const auto& f : fs::directory_iterator(over))
        EXPECT_THAT(f.path().filename().string(), ::testing::Not(::testing::EndsWith(".homvale-part")));
}

// A partial name is the name plus a suffix for short names, and a shortened form for long ones.
// Either way it fits in 255 bytes, ends with the suffix, is ignored by the walk, never cuts a
// UTF-8 character, and keeps two long names apart.
TEST(sync_partial_name, fits_whenever_the_final_name_does) {
    EXPECT_EQ(partial_name_for("avis.pdf"), "avis.pdf.homvale-part");
    std::string accented;
    while (accented.size() < 250) accented += "é";  // two bytes each: cuts fall between characters
    // ".homvale-part" is 13 bytes, so 242 bytes is the longest name kept whole (242 + 13 = 255);
    // 243 and 255 bytes need the shortened form.
    for (const std::string& name : {std::string(242, 'a'), std::string(243, 'a'), std::string(255, 'a'), accented}) {
        const std::string p = partial_name_for(name);
        EXPECT_LE(p.size(), 255u) << name.size();
        EXPECT_TRUE(p.ends_with(".homvale-part"));
        EXPECT_TRUE(is_ignored_name(p));
        // lossy_utf8 changes any string that is not valid UTF-8, so an equal result means the cut
        // fell between characters.
        EXPECT_TRUE(lossy_utf8(p) == p) << "cut inside a character";
    }
    EXPECT_EQ(partial_name_for(std::string(242, 'a')), std::string(242, 'a') + ".homvale-part");
    // Two long names with one beginning get two partial files.
    EXPECT_NE(partial_name_for(std::string(250, 'a') + "1"), partial_name_for(std::string(250, 'a') + "2"));
}

}  // namespace
