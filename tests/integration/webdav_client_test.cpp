// The WebDAV requests against the real Apache drive: names that need encoding, streamed
// transfers, and the statuses Apache really gives.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <fstream>

#include "support/temp_dir.hpp"
#include "support/webdav_server.hpp"
#include "webdav/client.hpp"

namespace {

namespace fs = std::filesystem;
using homvale::AppError;
using homvale::ErrorKind;
using homvale::testing::read_file;
using homvale::testing::TempDir;
using homvale::testing::WebDavServer;
using homvale::testing::write_file;
using namespace homvale::webdav;

// Builds a client on the server's base URL, with its trailing slash, and the test user. A token
// other than the server's password is used to provoke refusal.
WebDavClient connect(const WebDavServer& dav, const std::string& token = WebDavServer::kPassword) {
    auto c = webdav_client_new(dav.url() + "/", WebDavServer::kUser, token);
    EXPECT_TRUE(c.ok());
    return *c;
}

// Returns a read callback that serves `data` in pieces of at most 4096 bytes, or `cap` if smaller.
// Example: 10 000 bytes with a large cap give 4096, 4096, 1808 and then 0 at the end. The offset
// lives in a shared pointer, so copies of the callback continue from the same place. `data` is
// held by reference and must outlive the reads.
homvale::http::ReadFn string_reader(const std::string& data) {
    auto pos = std::make_shared<std::size_t>(0);
    return [&data, pos](char* buf, std::size_t cap) -> homvale::Result<std::size_t> {
        std::size_t n = std::min({cap, std::size_t{4096}, data.size() - *pos});
        std::memcpy(buf, data.data() + *pos, n);
        *pos += n;
        return n;
    };
}

// Returns the process's resident memory in KiB from the "VmRSS:" line. `stol` skips the spaces and
// stops at " kB". Returns 0 when the line is absent.
long resident_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Names with spaces, accented letters and characters that URLs reserve, each of which must be
// encoded in request paths.
const std::vector<std::string> kAwkwardNames = {"deux mots", "été", "50%", "dièse#1", "quoi?", "a+b", "x;y",
                                               "pile&face", "[crochets]"};

TEST(WebdavClient, EveryRequestKindWithNamesThatNeedEncoding) {
    WebDavServer dav;
    auto c = connect(dav);
    // Each name runs through every request kind in turn. The folder is deleted at the end, so the
    // root ends empty.
    for (const std::string& name : kAwkwardNames) {
        SCOPED_TRACE(name);
        const std::string folder = "/" + name;
        const std::string file = folder + "/" + name + ".txt";
        ASSERT_TRUE(webdav_mkcol(c, folder).ok());
        std::string content = "contenu de " + name;
        ASSERT_TRUE(webdav_put(c, file, content.size(), string_reader(content)).ok());
        // The upload is checked on the server's own disk, not through the client.
        EXPECT_EQ(read_file(dav.root() / name / (name + ".txt")), content);

        auto listed = webdav_propfind(c, folder, 1);
        ASSERT_TRUE(listed.ok()) << listed.error().message();
        // A depth-1 listing leaves out the folder itself, so only the file remains.
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ((*listed)[0].path, file);
        EXPECT_EQ((*listed)[0].name, name + ".txt");
        EXPECT_EQ((*listed)[0].size, content.size());
        EXPECT_FALSE((*listed)[0].is_dir);
        EXPECT_TRUE((*listed)[0].last_modified.has_value());

        // A trailing slash on the request still yields the path without it, and the name is
        // decoded.
        auto self = webdav_stat(c, folder + "/");
        ASSERT_TRUE(self.ok());
        ASSERT_TRUE(self->has_value());
        EXPECT_EQ((*self)->path, folder);
        EXPECT_EQ((*self)->name, name);
        EXPECT_TRUE((*self)->is_dir);
        EXPECT_FALSE((*self)->size.has_value());

        TempDir tmp;
        // The download target's parent "sub" does not exist yet.
        auto got = webdav_download(c, file, tmp.path() / "sub" / "copie");
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(*got, content.size());
        EXPECT_EQ(read_file(tmp.path() / "sub" / "copie"), content);

        const std::string moved = folder + "/renommé " + name;
        ASSERT_TRUE(webdav_move(c, file, moved).ok());
        EXPECT_TRUE(fs::exists(dav.root() / name / ("renommé " + name)));
        ASSERT_TRUE(webdav_delete(c, moved).ok());
        EXPECT_FALSE(fs::exists(dav.root() / name / ("renommé " + name)));

        auto options = webdav_options(c, folder);
        ASSERT_TRUE(options.ok());
        // OPTIONS must return the server's Allow header listing PROPFIND.
        EXPECT_NE(options->header("Allow").value_or("").find("PROPFIND"), std::string::npos);
        ASSERT_TRUE(webdav_delete(c, folder).ok());
    }
    auto root = webdav_propfind(c, "/", 1);
    ASSERT_TRUE(root.ok());
    EXPECT_TRUE(root->empty());
    auto stat_root = webdav_stat(c, "/");
    ASSERT_TRUE(stat_root.ok() && stat_root->has_value());
    EXPECT_EQ((*stat_root)->path, "/");
}

TEST(WebdavClient, TenMebibytesStreamBothWaysWithProgressAndFlatMemory) {
    WebDavServer dav;
    auto c = connect(dav);
    TempDir tmp;
    const std::size_t size = 10 * 1024 * 1024;
    std::string data(size, '\0');
    // A position-dependent pattern, so any misplaced or lost byte shows up in the comparison.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
    write_file(tmp.path() / "source.bin", data);

    // Resident memory is sampled before the upload, after it and at each progress call during the
    // download; `peak` keeps the highest.
    const long before = resident_kib();
    long peak = before;
    ASSERT_TRUE(webdav_put_file(c, "/gros fichier.bin", tmp.path() / "source.bin").ok());
    peak = std::max(peak, resident_kib());
    EXPECT_EQ(fs::file_size(dav.root() / "gros fichier.bin"), size);

    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
    auto got = webdav_download(c, "/gros fichier.bin", tmp.path() / "copie.bin",
                               [&](std::uint64_t done, std::optional<std::uint64_t> total) {
                                   calls.emplace_back(done, total);
                                   peak = std::max(peak, resident_kib());
                               });
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, size);
    EXPECT_TRUE(read_file(tmp.path() / "copie.bin") == data);
    // Progress must be reported in many steps, with strictly growing counts, ending with done and
    // total both equal to the size.
    ASSERT_GT(calls.size(), 10u);
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_GT(calls[i].first, calls[i - 1].first);
    EXPECT_EQ(calls.back().first, size);
    EXPECT_EQ(calls.back().second, size);
    // Neither transfer held the file in memory.
    EXPECT_LT(peak - before, 4 * 1024) << "resident memory grew by " << (peak - before) << " KiB";
}

// A LOCK through plain libcurl, so that the client's own requests meet a locked file.
void lock_file(const WebDavServer& dav, const std::string& encoded_path) {
    // The body asks for an exclusive write lock, with a 600-second timeout given in the header.
    CURL* h = curl_easy_init();
    const std::string body =
        "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
        "<D:locktype><D:write/></D:locktype></D:lockinfo>";
    curl_slist* hd = curl_slist_append(nullptr, "Content-Type: application/xml");
    hd = curl_slist_append(hd, "Timeout: Second-600");
    const std::string url = dav.url() + encoded_path;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "LOCK");
    curl_easy_setopt(h, CURLOPT_USERNAME, WebDavServer::kUser);
    curl_easy_setopt(h, CURLOPT_PASSWORD, WebDavServer::kPassword);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hd);
    // Discards the reply body: returning `s * n` tells libcurl every byte was taken.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // A lock on an existing file is answered with 200.
    EXPECT_EQ(status, 200);
    curl_slist_free_all(hd);
    curl_easy_cleanup(h);
}

TEST(WebdavClient, TheStatusesApacheGivesMapToTheirKinds) {
    WebDavServer dav;
    auto c = connect(dav);
    TempDir tmp;
    write_file(dav.root() / "Dossier" / "a.txt", "a");
    write_file(dav.root() / "Dossier" / "b.txt", "b");
    write_file(dav.root() / "verrou.txt", "v");
    dav.fix_ownership();
    // Locked before the client's own requests, so PUT and DELETE on this file meet 423.
    lock_file(dav, "/verrou.txt");

    // Turns a `Status` into its error kind, or an empty optional on success, so each line compares
    // one value.
    auto kind = [](const homvale::Status& s) { return s.ok() ? std::optional<ErrorKind>() : s.error().kind(); };
    EXPECT_EQ(kind(webdav_mkcol(c, "/Dossier")), ErrorKind::AlreadyExists);                         // 405
    EXPECT_EQ(kind(webdav_mkcol(c, "/absent/enfant")), ErrorKind::MissingParent);                   // 409
    EXPECT_EQ(kind(webdav_put(c, "/absent/f.txt", 1, string_reader("x"))), ErrorKind::MissingParent);
    // A move onto an existing target fails and leaves the target untouched.
    EXPECT_EQ(kind(webdav_move(c, "/Dossier/a.txt", "/Dossier/b.txt")), ErrorKind::AlreadyExists);  // 412
    EXPECT_EQ(read_file(dav.root() / "Dossier" / "b.txt"), "b");
    EXPECT_EQ(kind(webdav_delete(c, "/absent")), ErrorKind::NotFound);                              // 404
    EXPECT_EQ(kind(webdav_put(c, "/verrou.txt", 1, string_reader("x"))), ErrorKind::Locked);        // 423
    EXPECT_EQ(kind(webdav_delete(c, "/verrou.txt")), ErrorKind::Locked);

    auto missing = webdav_download(c, "/absent.txt", tmp.path() / "jamais.txt");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    // A failed download creates no local file.
    EXPECT_FALSE(fs::exists(tmp.path() / "jamais.txt"));
    // A missing path makes `webdav_stat` fail with NotFound instead of returning an empty
    // optional.
    auto stat_missing = webdav_stat(c, "/absent");
    ASSERT_FALSE(stat_missing.ok());
    EXPECT_EQ(stat_missing.error().kind(), ErrorKind::NotFound);

    auto wrong = connect(dav, "mauvais-jeton");
    auto denied = webdav_propfind(wrong, "/", 1);
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error().kind(), ErrorKind::Unauthorized);

    // The server's access log confirms the raw statuses behind the mapped kinds.
    const std::string log = dav.settled_access_log();
    EXPECT_NE(log.find("MKCOL /Dossier 405"), std::string::npos) << log;
    EXPECT_NE(log.find("PUT /verrou.txt 423"), std::string::npos) << log;
}

}  // namespace
