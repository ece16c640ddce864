// Zone listing against the stand-in drive: one PROPFIND of the root, one OPTIONS per folder.
#include <gtest/gtest.h>

#include "cloud/zones.hpp"
#include "app/app_state.hpp"
#include "shell/plugins/log.hpp"
#include "support/temp_dir.hpp"
#include "support/vault_standin.hpp"
#include "webdav/client.hpp"

using namespace homvale;
using homvale::testing::VaultStandin;

namespace {

class zones_list : public ::testing::Test {
protected:
    void SetUp() override {
        log::LogSettings ls;
        ls.to_stdout = false;
        ls.directory = logs.path();
        ASSERT_TRUE(log::init(ls).ok());
        auto client = webdav::webdav_client_new(standin.url(), "marie", "jeton-de-test");
        ASSERT_TRUE(client.ok());
        config::Settings s = config::settings_default();
        // "/Les deux" ends up in both lists; the expected JSON shows it read-only and forced, so
        // read-only wins. "/Bloqué/" with its trailing slash still leaves "/Bloqué" read-only.
        s.forced_writable = {"/Forcé", "/Bloqué/"};
        s.forced_readonly = {"/Bloqué", "/Les deux"};
        s.forced_writable.push_back("/Les deux");
        state = std::make_unique<app::AppState>(s, nullptr, *client);
    }
    // Closes the log so that the next test's init starts over.
    void TearDown() override { log::shutdown(); }
    std::string log_text() const { return homvale::testing::read_file(logs.path() / "homvale.log"); }

    homvale::testing::TempDir logs;
    VaultStandin standin;
    std::unique_ptr<app::AppState> state;
};

}  // namespace

TEST_F(zones_list, ProbesEachFolderAndAppliesTheOverrides) {
    using O = VaultStandin::Options;
    // Ten folders and one file (not a folder, 12 bytes); "/Étrange" carries a display name that
    // replaces the path's last part as the zone name.
    standin.set_drive_entries({{"/Documents"},
                               {"/Lecture"},
                               {"/notes.txt", false, 12},
                               {"/.cache"},
                               {"/Refus"},
                               {"/Vide"},
                               {"/Forcé"},
                               {"/Bloqué"},
                               {"/Les deux"},
                               {"/Coupé"},
                               {"/Étrange", true, 0, "Nom affiché"}});
    // Without PUT in Allow a folder is not server-writable.
    standin.set_options("/Lecture", O{200, std::string("OPTIONS, PROPFIND, GET, HEAD")});
    // Missing header: allow is null and the zone counts as writable.
    standin.set_options("/.cache", O{200, std::nullopt});
    // A refused probe is treated like a missing header, so the zone stays writable.
    standin.set_options("/Refus", O{403, std::string("GET")});
    // An empty header is kept as "" and gives a read-only zone.
    standin.set_options("/Vide", O{200, std::string("")});
    // Server says read-only, but the forced-writable setting makes it writable and forced.
    standin.set_options("/Forcé", O{200, std::string("GET")});
    // A header with a non-ASCII byte is dropped: allow null, writable.
    standin.set_options("/Étrange", O{200, std::string("GET, PUT, \xC3\xA9")});
    // A cut connection on the probe also falls back to null and writable, and does not fail the
    // listing.
    standin.fault_path("/Coupé", {VaultStandin::FaultKind::Cut});

    auto zones = cloud::list_zones(*state);
    ASSERT_TRUE(zones.ok()) << zones.error().debug();
    // The Allow that folders with no set_options answer with.
    const std::string all = "OPTIONS, GET, HEAD, PUT, DELETE, PROPFIND, MKCOL, MOVE";
    // Zones come in listing order, with the file left out.
    EXPECT_EQ(cloud::zones_json(*zones),
              "[" R"({"path":"/Documents","name":"Documents","writable":true,"serverWritable":true,"forced":false,"allow":")" + all + R"("},)"
              R"({"path":"/Lecture","name":"Lecture","writable":false,"serverWritable":false,"forced":false,"allow":"OPTIONS, PROPFIND, GET, HEAD"},)"
              R"({"path":"/.cache","name":".cache","writable":true,"serverWritable":true,"forced":false,"allow":null},)"
              R"({"path":"/Refus","name":"Refus","writable":true,"serverWritable":true,"forced":false,"allow":null},)"
              R"({"path":"/Vide","name":"Vide","writable":false,"serverWritable":false,"forced":false,"allow":""},)"
              R"({"path":"/Forcé","name":"Forcé","writable":true,"serverWritable":false,"forced":true,"allow":"GET"},)"
              R"({"path":"/Bloqué","name":"Bloqué","writable":false,"serverWritable":true,"forced":true,"allow":")" + all + R"("},)"
              R"({"path":"/Les deux","name":"Les deux","writable":false,"serverWritable":true,"forced":true,"allow":")" + all + R"("},)"
              R"({"path":"/Coupé","name":"Coupé","writable":true,"serverWritable":true,"forced":false,"allow":null},)"
              R"({"path":"/Étrange","name":"Nom affiché","writable":true,"serverWritable":true,"forced":false,"allow":null}])");

    std::vector<std::string> seen;
    for (const auto& r : standin.requests()) seen.push_back(r.method + " " + r.path);
    EXPECT_EQ(seen.front(), "PROPFIND /");
    // 11 requests: one PROPFIND of the root and one OPTIONS for each of the ten folders.
    EXPECT_EQ(seen.size(), 11u);  // the file got no probe
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "OPTIONS /notes.txt"), 0);
    // A probe that failed is logged as having no header.
    EXPECT_NE(log_text().find("zone /Refus — Allow: (aucun en-tête)"), std::string::npos);
    EXPECT_NE(log_text().find("zone /Lecture — Allow: OPTIONS, PROPFIND, GET, HEAD"), std::string::npos);
    EXPECT_EQ(log_text().find("notes.txt"), std::string::npos);
}

TEST_F(zones_list, EmptyRootFailedListingAndNoClient) {
    auto empty = cloud::list_zones(*state);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(cloud::zones_json(*empty), "[]");

    standin.set_drive_entries({{"/Documents"}});
    // A 500 on the root listing fails the whole call with that status, before any folder is
    // probed.
    standin.fault_path("/", {VaultStandin::FaultKind::Status, 500});
    EXPECT_EQ(cloud::list_zones(*state).error(), AppError::http(500));
    for (const auto& r : standin.requests()) EXPECT_NE(r.method, "OPTIONS");

    *app::expect_state_lock(state->webdav_client) = std::nullopt;
    // With no client in the state the call fails as not connected.
    EXPECT_EQ(cloud::list_zones(*state).error(), AppError::not_connected());
}
