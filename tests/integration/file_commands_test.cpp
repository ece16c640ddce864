// The remote file browser's commands, previews, opens and downloads as the page calls them,
// through the dispatcher, against the real Apache drive (and a scripted server where the
// drive cannot misbehave on purpose).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "app/app_state.hpp"
#include "commands/dispatch.hpp"
#include "commands/preview_commands.hpp"
#include "shell/paths.hpp"
#include "support/scripted_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/webdav_server.hpp"
#include "sync/walk.hpp"
#include "webdav/client.hpp"

using namespace homvale;
using homvale::testing::read_file;
using homvale::testing::ScriptedHttpServer;
using homvale::testing::TempDir;
using homvale::testing::WebDavServer;
using homvale::testing::write_file;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Builds the error envelope the dispatcher sends for code "other"; the path refusals and local
// read failures below are compared against it whole, message included.
json other_error(const std::string& text) { return json{{"err", {{"code", "other"}, {"message", text}}}}; }
// Builds an error envelope with a specific code, for the drive's verdicts such as not_found,
// already_exists and missing_parent, and for the missing connection.
json kind_error(const std::string& code, const std::string& message) {
    return json{{"err", {{"code", code}, {"message", message}}}};
}
// The expected answer of a drive command once disconnect() has emptied the client slot.
const json kNotConnected = kind_error("not_connected", "Aucun compte connecté.");

// Reads the Linux per-process rchar counter, which counts bytes the whole process, across all
// threads, has read through read-like calls; the preview test compares it before and after one
// call.
std::uint64_t bytes_read_by_process() {
    std::ifstream in("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    // Each line is "key: value", so the loop reads pairs until it meets "rchar:"; it returns 0 if
    // the file or the key is missing.
    while (in >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// Each test gets its own scoped home, a live WebDAV server, a test app and an AppState connected
// to that server; members are built in declaration order, so home exists before dav and app and is
// destroyed after them.
class FileCommands : public ::testing::Test {
protected:
    // Default settings are pointed at the server's URL, and the state gets a client with the
    // server's fixed credentials; a failed ASSERT here stops SetUp, and gtest then skips the test
    // body.
    void SetUp() override {
        config::Settings s = config::settings_default();
        s.webdav_url = dav.url();
        auto client = webdav::webdav_client_new(dav.url(), WebDavServer::kUser, WebDavServer::kPassword);
        ASSERT_TRUE(client.ok());
        state = std::make_shared<app::AppState>(s, nullptr, *client);
        app.state().manage(state);
    }
    // Waits for the app to go idle, so any command still running finishes before the server and
    // the scoped home are torn down.
    void TearDown() override { app.wait_idle(); }

    // One call through the dispatcher; its answer envelope as sent.
    std::string call_text(const std::string& name, json args) {
        // The promise is shared so that the reply callback keeps it alive even if call_text has
        // already given up waiting and returned.
        auto answer = std::make_shared<std::promise<std::string>>();
        auto done = answer->get_future();
        shell::Invoke inv{app, name, std::move(args),
                          shell::Reply(name, [answer](std::string e) { answer->set_value(std::move(e)); })};
        // The dispatcher must accept the command name; the name is printed if it does not.
        EXPECT_TRUE(commands::command_dispatch(inv)) << name;
        // After 60 s without an answer it returns the JSON string "no answer", so call() can still
        // parse it and the comparison fails instead of the test hanging.
        if (done.wait_for(60s) != std::future_status::ready) return "\"no answer\"";
        return done.get();
    }
    // Parses the envelope; tests that need the exact serialized text, such as its key order, use
    // call_text instead.
    json call(const std::string& name, json args) { return json::parse(call_text(name, std::move(args))); }

    // Sets the sync folder and its drive zone under the settings lock; from then on previews and
    // opens of paths inside the zone use the local copy, and downloads land in this folder instead
    // of Downloads.
    void sync_into(const fs::path& root, const std::string& zone) {
        auto lock = app::expect_state_lock(state->settings);
        lock->sync_root = root;
        lock->sync_zone = zone;
    }
    // Empties the client slot, so commands that need the drive answer kNotConnected.
    void disconnect() { *app::expect_state_lock(state->webdav_client) = std::nullopt; }

    // The server's access log once it has settled; tests take a snapshot before a call and compare
    // it after, to prove no request was sent.
    std::string drive_log() const { return dav.settled_access_log(); }
    // The subfolder of the app's cache directory where fetched previews and opened files are
    // written.
    fs::path cache() const { return *shell::app_dir(shell::BaseDir::Cache) / "apercu"; }

    homvale::testing::ScopedHome home;
    WebDavServer dav;
    homvale::testing::TestApp app;
    std::shared_ptr<app::AppState> state;
};

// Turns a listing into names, with "/" appended to folders, so one vector comparison checks both
// the order and which entries are folders.
std::vector<std::string> names_of(const json& listing) {
    std::vector<std::string> out;
    for (auto& e : listing) out.push_back(e["name"].get<std::string>() + (e["isDir"].get<bool>() ? "/" : ""));
    return out;
}

}  // namespace

// Expected order: folders first, then files, each sorted by lowercase; "é" is a two-byte UTF-8
// sequence whose lead byte sorts after every ASCII letter, so "Échos/" comes after "zeta/" and
// "éa" comes last; of "A" and "a", which share a lowercase form, "A" is expected first.
TEST_F(FileCommands, ListingPutsFoldersFirstThenNamesByTheirLowerCase) {
    for (const char* folder : {"zeta", "Beta", "Échos", "vide"}) fs::create_directories(dav.root() / "Docs" / folder);
    for (const char* file : {"b", "Alpha", "a", "A", "éa", "Zèbre"}) write_file(dav.root() / "Docs" / file, "xyz");
    write_file(dav.root() / "seul.txt", "1");

    auto listed = call("list_dir", {{"path", "/Docs"}});
    ASSERT_TRUE(listed.contains("ok")) << listed;
    EXPECT_EQ(names_of(listed["ok"]), (std::vector<std::string>{"Beta/", "vide/", "zeta/", "Échos/", "A", "a", "Alpha",
                                                                "b", "Zèbre", "éa"}));
    // Entry 0 is the folder "Beta": folders have a null size but still carry an integer
    // modification time.
    const json& folder = listed["ok"][0];
    EXPECT_EQ(folder["path"], "/Docs/Beta");
    EXPECT_TRUE(folder["size"].is_null());
    EXPECT_TRUE(folder["lastModified"].is_number_integer());
    // Entry 4 is the first file, "A", written as the three bytes "xyz".
    const json& file = listed["ok"][4];
    EXPECT_EQ(file["size"], 3);
    EXPECT_TRUE(file["lastModified"].is_number_integer());
    // nlohmann::json stores objects in a sorted map, so parsing would lose key order; the raw text
    // is searched instead, to pin the field order path, name, isDir, size, lastModified.
    const std::string raw = call_text("list_dir", {{"path", "/Docs"}});
    EXPECT_NE(raw.find(R"({"path":"/Docs/A","name":"A","isDir":false,"size":3,"lastModified":)"), std::string::npos)
        << raw;

    // An empty folder and a plain file both list as an empty array, a missing path is not_found,
    // and once disconnected the connection error comes back.
    EXPECT_EQ(call("list_dir", {{"path", "/Docs/vide"}}), json({{"ok", json::array()}}));
    EXPECT_EQ(call("list_dir", {{"path", "/seul.txt"}}), json({{"ok", json::array()}}));
    EXPECT_EQ(call("list_dir", {{"path", "/absent"}}), kind_error("not_found", "Introuvable."));
    disconnect();
    EXPECT_EQ(call("list_dir", {{"path", "/Docs"}}), kNotConnected);
}

// The scripted reply repeats hrefs: x keeps size 2 because it is newer, y keeps 4 because a dated
// entry beats an undated one, z keeps 5 (its first copy ties with its third on time), and w,
// alone, keeps 8.
TEST_F(FileCommands, ListingKeepsTheNewestOfEntriesWithOnePath) {
    auto response = [](const std::string& href, std::optional<std::string> date, int size) {
        std::string r = "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>";
        r += "<D:getcontentlength>" + std::to_string(size) + "</D:getcontentlength>";
        if (date) r += "<D:getlastmodified>" + *date + "</D:getlastmodified>";
        return r + "<D:resourcetype/></D:prop></D:propstat></D:response>";
    };
    const std::string older = "Sun, 06 Nov 1994 08:49:37 GMT", newer = "Mon, 07 Nov 1994 08:49:37 GMT";
    std::string body = R"(<?xml version="1.0"?><D:multistatus xmlns:D="DAV:">)";
    // The collection's own entry for /d/ is in the reply, but the expected listing holds only the
    // four files.
    body += "<D:response><D:href>/d/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>"
            "</D:prop></D:propstat></D:response>";
    body += response("/d/x.txt", older, 1) + response("/d/x.txt", newer, 2);  // newer second
    body += response("/d/y.txt", std::nullopt, 3) + response("/d/y.txt", older, 4);  // only one dated
    body += response("/d/z.txt", newer, 5) + response("/d/z.txt", older, 6) + response("/d/z.txt", newer, 7);
    body += response("/d/w.txt", std::nullopt, 8);
    body += "</D:multistatus>";
    // A single scripted 207 answer carries the whole multistatus body; the state's client is then
    // switched to this server.
    ScriptedHttpServer server({ScriptedHttpServer::reply(207, "Multi-Status", {{"Content-Type", "application/xml"}}, body)});
    auto client = webdav::webdav_client_new(server.url(), "marie", "x");
    ASSERT_TRUE(client.ok());
    *app::expect_state_lock(state->webdav_client) = *client;

    auto listed = call("list_dir", {{"path", "/d"}});
    ASSERT_TRUE(listed.contains("ok")) << listed;
    std::vector<std::pair<std::string, int>> got;
    for (auto& e : listed["ok"]) got.emplace_back(e["path"], e["size"]);
    // Of equal newest times the first listed stays.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"/d/w.txt", 8}, {"/d/x.txt", 2}, {"/d/y.txt", 4},
                                                             {"/d/z.txt", 5}}));
}

// Files are written straight into the drive's root, and fix_ownership is called before the
// commands that change the drive.
TEST_F(FileCommands, FolderRenameAndDeleteAnswerTheDrivesVerdict) {
    write_file(dav.root() / "pris.txt", "déjà là");
    dav.fix_ownership();
    EXPECT_EQ(call("create_folder", {{"path", "/Nouveau"}}), json({{"ok", nullptr}}));
    EXPECT_TRUE(fs::is_directory(dav.root() / "Nouveau"));
    // Creating the same folder twice gives already_exists, and creating under a missing parent
    // gives missing_parent.
    EXPECT_EQ(call("create_folder", {{"path", "/Nouveau"}}), kind_error("already_exists", "La cible existe déjà."));
    EXPECT_EQ(call("create_folder", {{"path", "/manque/sous"}}), kind_error("missing_parent", "Dossier parent manquant."));
    EXPECT_EQ(call("rename_entry", {{"from", "/Nouveau"}, {"to", "/Renommé"}}), json({{"ok", nullptr}}));
    EXPECT_TRUE(fs::is_directory(dav.root() / "Renommé"));
    // Renaming onto an existing file is refused, and the file keeps its content.
    EXPECT_EQ(call("rename_entry", {{"from", "/Renommé"}, {"to", "/pris.txt"}}),
              kind_error("already_exists", "La cible existe déjà."));
    EXPECT_EQ(read_file(dav.root() / "pris.txt"), "déjà là");
    // A trailing slash is accepted on delete; deleting the same folder again gives not_found.
    EXPECT_EQ(call("delete_entry", {{"path", "/Renommé/"}}), json({{"ok", nullptr}}));
    EXPECT_FALSE(fs::exists(dav.root() / "Renommé"));
    EXPECT_EQ(call("delete_entry", {{"path", "/Renommé"}}), kind_error("not_found", "Introuvable."));
}

// Each case names in "shown" the one value that should be refused: for a rename, whichever of from
// and to is bad; for an upload, the folder or the local path.
TEST_F(FileCommands, BadPathsAreRefusedBeforeAnythingIsSentOrWritten) {
    TempDir local;
    write_file(local.path() / "f.txt", "x");
    // The length argument keeps the embedded NUL; built from the literal alone, the string would
    // stop at it.
    const std::string nul("/a\0b.txt", 8);
    const std::string f = (local.path() / "f.txt").string();
    struct Case {
        std::string command;
        json args;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"list_dir", {{"path", "/../etc"}}, "/../etc"},
        {"list_dir", {{"path", "/a/./b"}}, "/a/./b"},
        {"list_dir", {{"path", nul}}, nul},
        {"create_folder", {{"path", "/"}}, "/"},
        {"create_folder", {{"path", "/a/.."}}, "/a/.."},
        {"delete_entry", {{"path", "/"}}, "/"},
        {"delete_entry", {{"path", ""}}, ""},
        {"delete_entry", {{"path", "//"}}, "//"},
        {"delete_entry", {{"path", "/Docs/../.."}}, "/Docs/../.."},
        {"delete_entry", {{"path", nul}}, nul},
        {"rename_entry", {{"from", "/"}, {"to", "/b"}}, "/"},
        {"rename_entry", {{"from", "/a"}, {"to", ""}}, ""},
        {"rename_entry", {{"from", "/a"}, {"to", "/b/../../c"}}, "/b/../../c"},
        {"upload_file", {{"folder", "/Docs/.."}, {"localPath", f}}, "/Docs/.."},
        {"upload_file", {{"folder", "/Docs"}, {"localPath", f + "/.."}}, f + "/.."},
        {"upload_file", {{"folder", "/Docs"}, {"localPath", f + "/."}}, f + "/."},
        {"upload_file", {{"folder", "/Docs"}, {"localPath", "/"}}, "/"},
        {"upload_file", {{"folder", "/Docs"}, {"localPath", ""}}, ""},
        {"upload_file", {{"folder", nul}, {"localPath", f}}, nul},
        {"preview_file", {{"path", "/Docs/"}}, "/Docs/"},
        {"preview_file", {{"path", "/Docs/../x.pdf"}}, "/Docs/../x.pdf"},
        {"preview_file", {{"path", nul}}, nul},
        {"open_file", {{"path", ".."}}, ".."},
        {"open_file", {{"path", "/Docs/"}}, "/Docs/"},
        {"download_file", {{"path", "/Docs/"}}, "/Docs/"},
        {"download_file", {{"path", "/Docs/."}}, "/Docs/."},
        {"download_file", {{"path", "/x/../../.bashrc"}}, "/x/../../.bashrc"},
    };
    // After all the cases the log must be unchanged, and neither the preview cache nor the
    // Downloads folder may exist, so each refusal comes before any request or any directory is
    // made.
    const std::string before = drive_log();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        EXPECT_EQ(call(c.command, c.args), other_error("Chemin de fichier invalide : " + c.shown));
    }
    // The same refusals come first when no space is connected.
    disconnect();
    // Disconnected, "/" still gives the invalid-path error and not not_connected, so path checks
    // run before the connection check.
    EXPECT_EQ(call("delete_entry", {{"path", "/"}}), other_error("Chemin de fichier invalide : /"));
    EXPECT_EQ(call("upload_file", {{"folder", "/"}, {"localPath", f + "/.."}}),
              other_error("Chemin de fichier invalide : " + f + "/.."));
    EXPECT_EQ(drive_log(), before) << "nothing reached the drive";
    EXPECT_FALSE(fs::exists(cache()));
    EXPECT_FALSE(fs::exists(*shell::base_dir(shell::BaseDir::Download)));
}

TEST_F(FileCommands, UploadSendsRegularFilesOnly) {
    TempDir local;
    write_file(local.path() / "rapport.pdf", std::string(10000, 'r'));
    fs::create_directories(dav.root() / "Docs");
    dav.fix_ownership();
    // The doubled slash in "/Docs//" is collapsed in the answered path "/Docs/rapport.pdf".
    EXPECT_EQ(call("upload_file", {{"folder", "/Docs//"}, {"localPath", (local.path() / "rapport.pdf").string()}}),
              json({{"ok", "/Docs/rapport.pdf"}}));
    EXPECT_EQ(read_file(dav.root() / "Docs" / "rapport.pdf"), std::string(10000, 'r'));

    // A FIFO, a character device and a folder are rejected locally; the first two give "pas un
    // fichier ordinaire", while the folder and the missing file carry the system's own error text.
    const fs::path fifo = local.path() / "tube";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(local.path() / "dossier");
    const std::string before = drive_log();
    // A pipe with no writer would block a plain open for ever.
    EXPECT_EQ(call("upload_file", {{"folder", "/Docs"}, {"localPath", fifo.string()}}),
              other_error("lecture de " + fifo.string() + " : pas un fichier ordinaire"));
    EXPECT_EQ(call("upload_file", {{"folder", "/Docs"}, {"localPath", "/dev/null"}}),
              other_error("lecture de /dev/null : pas un fichier ordinaire"));
    const std::string folder = (local.path() / "dossier").string();
    EXPECT_EQ(call("upload_file", {{"folder", "/Docs"}, {"localPath", folder}}),
              other_error("lecture de " + folder + " : Is a directory"));
    const std::string missing = (local.path() / "absent.txt").string();
    EXPECT_EQ(call("upload_file", {{"folder", "/Docs"}, {"localPath", missing}}),
              other_error("lecture de " + missing + " : No such file or directory"));
    // None of the four rejected sources caused a request, and no "tube" entry reached the drive.
    EXPECT_EQ(drive_log(), before) << "no PUT for what is not a regular file";
    EXPECT_FALSE(fs::exists(dav.root() / "Docs" / "tube"));
}

// The zone is given with a trailing slash; the synced PDF maps to root/Factures/avril.pdf and is
// answered as ready with no request sent.
TEST_F(FileCommands, SyncedCopyIsFoundOnlyOnASegmentBoundaryAndInsideTheFolder) {
    TempDir root, outside;
    sync_into(root.path(), "/Zone/");
    write_file(root.path() / "Factures" / "avril.pdf", "%PDF local");
    // root/2/a.txt is what stripping the bare prefix "/Zone" from "/Zone2/a.txt" would find; the
    // test expects the drive's copy instead, because "Zone2" is not the segment "Zone".
    write_file(root.path() / "2" / "a.txt", "copie locale de /Zone/2/a.txt");
    write_file(outside.path() / "secret.txt", "hors du dossier");
    // Both links lead out of the sync folder, so their paths must be fetched from the drive rather
    // than read through the link.
    fs::create_symlink(outside.path() / "secret.txt", root.path() / "lien.txt");
    fs::create_directory_symlink(outside.path(), root.path() / "ailleurs");
    write_file(dav.root() / "Zone2" / "a.txt", "du drive : Zone2");
    write_file(dav.root() / "Zone" / "lien.txt", "du drive : lien");
    write_file(dav.root() / "Zone" / "ailleurs" / "secret.txt", "du drive : ailleurs");

    const std::string before = drive_log();
    const auto pdf = call("preview_file", {{"path", "/Zone/Factures/avril.pdf"}});
    EXPECT_EQ(pdf, json({{"ok",
                          {{"kind", "ready"}, {"path", (root.path() / "Factures" / "avril.pdf").string()}, {"media", "pdf"}}}}));
    EXPECT_EQ(drive_log(), before) << "a synced copy needs no request";

    auto text_of = [&](const std::string& path) { return call("preview_file", {{"path", path}})["ok"]["text"]; };
    EXPECT_EQ(text_of("/Zone2/a.txt"), "du drive : Zone2");
    EXPECT_EQ(text_of("/Zone/lien.txt"), "du drive : lien");
    EXPECT_EQ(text_of("/Zone/ailleurs/secret.txt"), "du drive : ailleurs");
    // The file outside the sync folder keeps its content after the previews.
    EXPECT_EQ(read_file(outside.path() / "secret.txt"), "hors du dossier");

    // Without a connection the synced copy still previews, but open_file needs the space.
    disconnect();
    // Disconnected: the synced PDF previews as before, the drive-only path gives not_connected,
    // open_file refuses even the synced file, and a .zip is answered unsupported without needing
    // the drive.
    EXPECT_EQ(call("preview_file", {{"path", "/Zone/Factures/avril.pdf"}}), pdf);
    EXPECT_EQ(call("preview_file", {{"path", "/Zone2/a.txt"}}), kNotConnected);
    EXPECT_EQ(call("open_file", {{"path", "/Zone/Factures/avril.pdf"}}), kNotConnected);
    EXPECT_EQ(call("preview_file", {{"path", "/Zone/archive.zip"}}), json({{"ok", {{"kind", "unsupported"}}}}));
    // No failed call reached the app's opener.
    EXPECT_TRUE(app.opened().empty());
}

// The file is 15 bytes of text followed, after truncate, by NUL bytes up to 2^30 bytes.
TEST_F(FileCommands, TextPreviewReadsOnlyWhatItShowsOfAGibibyteFile) {
    TempDir root;
    sync_into(root.path(), "/Zone");
    {
        write_file(root.path() / "journal.log", "début é 😀 ");
        ASSERT_EQ(::truncate((root.path() / "journal.log").c_str(), 1LL << 30), 0);  // the rest reads as NUL bytes
    }
    const std::uint64_t before = bytes_read_by_process();
    auto preview = call("preview_file", {{"path", "/Zone/journal.log"}});
    const std::uint64_t read = bytes_read_by_process() - before;
    ASSERT_TRUE(preview.contains("ok")) << preview.dump().substr(0, 200);
    EXPECT_EQ(preview["ok"]["truncated"], true);
    const std::string text = preview["ok"]["text"];
    EXPECT_EQ(text.substr(0, 15), "début é 😀 ");
    // "début é 😀 " is ten scalars in 15 bytes (é takes 2 bytes, 😀 takes 4), so 40,000 scalars are
    // 15 + 39,990 = 40,005 bytes.
    EXPECT_EQ(text.size(), 40000u - 10u + 15u);  // 40,000 scalars, the first ten in 15 bytes
    // Under 4 MiB read out of 1 GiB shows the preview stops reading near the cut; rchar also
    // counts the process's other reads during the call.
    EXPECT_LT(read, 4u << 20) << "bytes read for the preview";
}

TEST_F(FileCommands, TextPreviewCutsAtFortyThousandScalarsAndRefusesWhatIsNotUtf8) {
    // 39,998 'a' plus é and 😀 make 40,000 scalars in 39,998 + 2 + 4 = 40,004 bytes.
    const std::string base = std::string(39998, 'a') + "é😀";  // 40,000 scalars
    struct Case {
        std::string content;
        json expected;
    };
    // Exactly 40,000 scalars is not truncated, and any further scalar sets truncated; 39,999 'a' +
    // 😀 + é keeps the emoji whole and drops only é; an empty file is empty text. Invalid UTF-8
    // anywhere, including a lead byte at the very end, makes the file unsupported.
    const std::vector<Case> cases = {
        {base, {{"kind", "text"}, {"text", base}, {"truncated", false}}},
        {base + "x", {{"kind", "text"}, {"text", base}, {"truncated", true}}},
        {base + "😀", {{"kind", "text"}, {"text", base}, {"truncated", true}}},
        {std::string(39999, 'a') + "😀" + "é", {{"kind", "text"}, {"text", std::string(39999, 'a') + "😀"}, {"truncated", true}}},
        {"", {{"kind", "text"}, {"text", ""}, {"truncated", false}}},
        {"abc\xff", {{"kind", "unsupported"}}},
        {"coupé \xc3", {{"kind", "unsupported"}}},
        {"\xc0\xaf", {{"kind", "unsupported"}}},        // overlong "/"
        {"\xed\xa0\x80", {{"kind", "unsupported"}}},    // a surrogate
        {"\xf4\x90\x80\x80", {{"kind", "unsupported"}}},  // above U+10FFFF
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string name = "/texte" + std::to_string(i) + ".txt";
        // substr(1) drops the leading slash, because joining an absolute path onto a path replaces
        // it.
        write_file(dav.root() / name.substr(1), cases[i].content);
        EXPECT_EQ(call("preview_file", {{"path", name}}), json({{"ok", cases[i].expected}}));
    }
}

TEST_F(FileCommands, PreviewSizeLimitAndPrivateCacheFiles) {
    // 26,214,400 bytes is 25 × 1,048,576; the file of exactly that size must preview and the one a
    // byte larger must not.
    for (auto [name, size] : {std::pair{"limite.pdf", 26214400}, std::pair{"trop.pdf", 26214401}}) {
        write_file(dav.root() / name, "");
        ASSERT_EQ(::truncate((dav.root() / name).c_str(), size), 0);
    }
    ::umask(0);  // the cache's mode does not depend on the umask
    auto ready = call("preview_file", {{"path", "/limite.pdf"}});
    ::umask(022);
    EXPECT_EQ(ready, json({{"ok", {{"kind", "ready"}, {"path", (cache() / "limite.pdf").string()}, {"media", "pdf"}}}}));
    EXPECT_EQ(fs::file_size(cache() / "limite.pdf"), 26214400u);
    struct stat st {};
    ASSERT_EQ(::stat((cache() / "limite.pdf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The oversized file answers tooLarge with its byte count and leaves no cache file.
    EXPECT_EQ(call("preview_file", {{"path", "/trop.pdf"}}), json({{"ok", {{"kind", "tooLarge"}, {"bytes", 26214401}}}}));
    EXPECT_FALSE(fs::exists(cache() / "trop.pdf"));

    // Files of one name share their cache file; the last fetch wins; no temporary file stays.
    write_file(dav.root() / "A" / "x.svg", "<svg>A</svg>");
    write_file(dav.root() / "B" / "x.svg", "<svg>B</svg>");
    // Both SVGs are cached as x.svg, so the second fetch overwrites the first; the later fetch of
    // a missing /C/x.svg fails and leaves B's content in place.
    EXPECT_EQ(call("preview_file", {{"path", "/A/x.svg"}})["ok"]["media"], "image");
    EXPECT_EQ(call("preview_file", {{"path", "/B/x.svg"}})["ok"]["path"], (cache() / "x.svg").string());
    EXPECT_EQ(read_file(cache() / "x.svg"), "<svg>B</svg>");
    EXPECT_EQ(call("preview_file", {{"path", "/C/x.svg"}}), kind_error("not_found", "Introuvable."));
    EXPECT_EQ(read_file(cache() / "x.svg"), "<svg>B</svg>");
    // Only the two final names are in the cache: trop.pdf was never written, and no temporary or
    // partial file is left behind.
    std::vector<std::string> in_cache;
    for (auto& e : fs::directory_iterator(cache())) in_cache.push_back(e.path().filename().string());
    std::sort(in_cache.begin(), in_cache.end());
    EXPECT_EQ(in_cache, (std::vector<std::string>{"limite.pdf", "x.svg"}));

    // A link planted in the cache is replaced, never written through.
    TempDir elsewhere;
    write_file(elsewhere.path() / "cible", "intact");
    // A link named like the next preview is planted in the cache, pointing at a file outside it;
    // the preview must show the drive's text and leave the target unchanged.
    fs::create_symlink(elsewhere.path() / "cible", cache() / "note.txt");
    write_file(dav.root() / "note.txt", "du drive");
    EXPECT_EQ(call("preview_file", {{"path", "/note.txt"}})["ok"]["text"], "du drive");
    EXPECT_EQ(read_file(elsewhere.path() / "cible"), "intact");
}

TEST_F(FileCommands, OpenHandsAFileAddressToTheDefaultApplication) {
    // The name holds a space and a '#', both of which must be escaped in the file URI.
    write_file(dav.root() / "Docs" / "deux mots#1.pdf", "%PDF drive");
    auto opened = call("open_file", {{"path", "/Docs/deux mots#1.pdf"}});
    const fs::path cached = cache() / "deux mots#1.pdf";
    // The answer is the cached path, and the cached file gets mode 0600.
    EXPECT_EQ(opened, json({{"ok", cached.string()}}));
    EXPECT_EQ(read_file(cached), "%PDF drive");
    struct stat st {};
    ASSERT_EQ(::stat(cached.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(app.opened().size(), 1u);
    // The opener receives one file URI, with the space as %20 and '#' as %23.
    EXPECT_EQ(app.opened()[0], "file://" + cache().string() + "/deux%20mots%231.pdf");

    TempDir root;
    sync_into(root.path(), "/Docs");
    write_file(root.path() / "local.txt", "copie");
    // A synced file opens from the sync folder itself; when the opener fails, the answer names the
    // file in guillemets and adds the opener's error.
    EXPECT_EQ(call("open_file", {{"path", "/Docs/local.txt"}}), json({{"ok", (root.path() / "local.txt").string()}}));
    app.open_failure = AppError::other("aucune application pour text/plain");
    EXPECT_EQ(call("open_file", {{"path", "/Docs/local.txt"}}),
              other_error("Aucune application n'a pu ouvrir « local.txt » : aucune application pour text/plain"));
}

TEST_F(FileCommands, DownloadNeverReplacesAndLeavesNothingHalfWritten) {
    write_file(dav.root() / "Docs" / "facture.pdf", "%PDF du drive");
    write_file(dav.root() / "Docs" / ".bashrc", "alias");
    const fs::path downloads = *shell::base_dir(shell::BaseDir::Download);
    // With no sync folder set, the download lands in the Downloads folder under its own name.
    EXPECT_EQ(call("download_file", {{"path", "/Docs/facture.pdf"}}), json({{"ok", (downloads / "facture.pdf").string()}}));

    TempDir root;
    sync_into(root.path(), "/Zone");
    write_file(root.path() / "facture.pdf", "la mienne");
    write_file(root.path() / "facture (1).pdf", "l'autre");
    // /Docs is outside the zone /Zone, yet downloads go to the sync root: facture.pdf and facture
    // (1).pdf exist, so the first copy is facture (2).pdf and the next is facture (3).pdf.
    EXPECT_EQ(call("download_file", {{"path", "/Docs/facture.pdf"}}),
              json({{"ok", (root.path() / "facture (2).pdf").string()}}));
    EXPECT_EQ(call("download_file", {{"path", "/Docs/facture.pdf"}}),
              json({{"ok", (root.path() / "facture (3).pdf").string()}}));
    // A name starting with a dot gets its suffix at the end, ".bashrc (1)", not before a dot.
    EXPECT_EQ(call("download_file", {{"path", "/Docs/.bashrc"}}), json({{"ok", (root.path() / ".bashrc").string()}}));
    EXPECT_EQ(call("download_file", {{"path", "/Docs/.bashrc"}}), json({{"ok", (root.path() / ".bashrc (1)").string()}}));
    // Existing files keep their content; no download replaced them.
    EXPECT_EQ(read_file(root.path() / "facture.pdf"), "la mienne");
    EXPECT_EQ(read_file(root.path() / "facture (1).pdf"), "l'autre");
    EXPECT_EQ(read_file(root.path() / "facture (3).pdf"), "%PDF du drive");
    EXPECT_EQ(call("download_file", {{"path", "/Docs/absent.pdf"}}), kind_error("not_found", "Introuvable."));

    // A transfer cut short fails and leaves neither the file nor its partial file.
    ScriptedHttpServer cut({{{{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'x'), 0ms}}, true}});
    auto client = webdav::webdav_client_new(cut.url(), "marie", "x");
    ASSERT_TRUE(client.ok());
    *app::expect_state_lock(state->webdav_client) = *client;
    // The scripted reply promises 1,000 bytes but sends 100; the command must fail with code
    // network.
    auto failed = call("download_file", {{"path", "/Docs/coupé.pdf"}});
    EXPECT_EQ(failed["err"]["code"], "network") << failed;
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(root.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // The folder holds exactly the earlier six files, with no coupé.pdf and no partial file.
    EXPECT_EQ(names, (std::vector<std::string>{".bashrc", ".bashrc (1)", "facture (1).pdf", "facture (2).pdf",
                                               "facture (3).pdf", "facture.pdf"}));
}

namespace {

// A copy saved into the sync folder while a pass sweeps its stale partial files: the copy's bytes
// are in a file the pass neither sees as its own nor removes, so the command ends with the whole
// content at a fresh name. Both ways of writing it: the unnamed file, and the named temporary
// used where the file system has no unnamed files.
TEST_F(FileCommands, CopyIntoTheSyncFolderSurvivesThePassesSweep) {
    using namespace std::chrono_literals;
    // Both ways are run in turn, each with a fresh sync folder holding the user's facture.pdf.
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named");
        TempDir root;
        write_file(root.path() / "facture.pdf", "la mienne");
        // Content-Length 13 is "%PDF-" (5 bytes), sent at once, plus "du drive" (8 bytes) held
        // back for 3 s, so the copy is half written while the sweep runs.
        ScriptedHttpServer slow({{{{"HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n%PDF-", 3000ms}, {"du drive", 0ms}}, true}});
        auto client = webdav::webdav_client_new(slow.url(), "marie", "x");
        ASSERT_TRUE(client.ok());
        std::vector<std::string> seen_during;
        // The sweeper waits until the server has a request, up to 30 s, then runs one walk that
        // removes stale partials and a plain walk whose keys it records.
        std::thread sweeper([&] {
            // Once the drive is sending the file (and holding its end back), however late that is.
            const auto end = std::chrono::steady_clock::now() + 30s;
            while (slow.seen().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
            std::this_thread::sleep_for(100ms);  // the copy's file is made as the first bytes come
            auto tree = sync::LocalTree::open(root.path(), "/Zone");
            ASSERT_TRUE(tree.ok());
            ASSERT_TRUE(sync::walk_local(*tree, sync::StalePartials::Remove).ok());
            auto walk = sync::walk_local(*tree);
            ASSERT_TRUE(walk.ok());
            for (const auto& [k, _] : walk->entries) seen_during.emplace_back(k);
        });
        // The unnamed case goes through the dispatcher after connecting to the slow server and
        // setting the sync folder; the named case calls download_copy directly, with false as its
        // last argument.
        Result<fs::path> saved = [&] {
            if (unnamed) {
                *app::expect_state_lock(state->webdav_client) = *client;
                sync_into(root.path(), "/Zone");
                auto answer = call("download_file", {{"path", "/Docs/facture.pdf"}});
                EXPECT_TRUE(answer.contains("ok")) << answer;
                return Result<fs::path>(fs::path(answer.value("ok", "")));
            }
            return commands::download_copy(*client, "/Docs/facture.pdf", root.path(), "facture.pdf", false);
        }();
        // Joined before any check, so seen_during is complete and the thread no longer uses this
        // iteration's locals.
        sweeper.join();
        ASSERT_TRUE(saved.ok()) << saved.error().message();
        // facture.pdf exists, so the copy is saved as facture (1).pdf holding all 13 bytes.
        EXPECT_EQ(*saved, root.path() / "facture (1).pdf");
        EXPECT_EQ(read_file(root.path() / "facture (1).pdf"), "%PDF-du drive");
        EXPECT_EQ(read_file(root.path() / "facture.pdf"), "la mienne");
        // The pass saw only the user's file while the copy was on its way.
        EXPECT_EQ(seen_during, std::vector<std::string>{"/Zone/facture.pdf"});
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(root.path())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        // Only the user's file and the copy remain, so the sweep removed nothing of the copy and
        // the copy left no temporary file.
        EXPECT_EQ(names, (std::vector<std::string>{"facture (1).pdf", "facture.pdf"}));
    }
}

}  // namespace
