// The cloud and share-link commands as the page calls them, through the dispatcher, against the
// stand-in service: the bodies on the wire, the records in the page's form, the refusals that
// send nothing, the status map, unreadable replies, and what a revoked device meets next.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "commands/dispatch.hpp"
#include "http/http_client.hpp"
#include "keychain/keychain.hpp"
#include "shell/plugins/log.hpp"
#include "state/state_db.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/vault_standin.hpp"
#include "support/webdav_server.hpp"
#include "sync/runner.hpp"
#include "sync/status.hpp"
#include "webdav/client.hpp"

namespace fs = std::filesystem;
using namespace homvale;
using homvale::testing::VaultStandin;
using homvale::testing::WebDavServer;
using namespace std::chrono_literals;

namespace {

const char* const kCommands[] = {"list_processing", "list_devices", "revoke_device",
                                 "list_guides",     "get_guide",    "get_storage",
                                 "list_share_links", "share_file",  "revoke_share_link"};

// Arguments that each command accepts, and the action it posts.
struct Plain {
    // One valid call for each cloud command, with the action it posts. The status and
    // not-connected tests use these.
    const char* command;
    nlohmann::json args;
    const char* action;
};
std::vector<Plain> plain_calls() {
    // The smallest share options the shell accepts: scope, level and requireEmail, with expiryDays
    // and password left out.
    nlohmann::json share = {{"path", "/a.pdf"},
                            {"options", {{"scope", "internal"}, {"level", "read"}, {"requireEmail", false}}}};
    return {{"list_processing", nlohmann::json::object(), "processing"},
            {"list_devices", nlohmann::json::object(), "devices"},
            {"revoke_device", {{"id", "d1"}}, "revokeDevice"},
            {"list_guides", nlohmann::json::object(), "guides"},
            {"get_guide", {{"slug", "bien-demarrer"}}, "guide"},
            {"get_storage", nlohmann::json::object(), "storage"},
            {"list_share_links", {{"path", "/a.pdf"}}, "links"},
            {"share_file", share, "share"},
            {"revoke_share_link", {{"id", "l1"}}, "revokeLink"}};
}

// Wraps a JSON text in {"ok":...} by concatenation, so comparisons are textual and the expected
// text must match the dispatcher's key order and spacing exactly.
std::string ok(const std::string& json) { return R"({"ok":)" + json + "}"; }
// Uses ordered_json so the keys from error_to_ipc keep their order when dumped, matching the
// dispatcher's envelope text exactly.
std::string err(const AppError& e) { return nlohmann::ordered_json{{"err", error::error_to_ipc(e)}}.dump(); }

// Fixture with app_url ending in "/" and webdav_url pointing at the standin. A space id is already
// active and kPassword is stored as its token, so API calls carry "Bearer <kPassword>".
class cloud_commands : public ::testing::Test {
protected:
    void SetUp() override {
        log::LogSettings ls;
        ls.to_stdout = false;
        ls.directory = tmp.path() / "logs";
        ASSERT_TRUE(log::init(ls).ok());
        config::Settings s = config::settings_default();
        s.app_url = standin.url() + "/";
        s.webdav_url = standin.url();
        s.username = WebDavServer::kUser;
        // space is a member initialised at construction, so it already holds its value when SetUp
        // runs.
        s.space_id = space;
        state = std::make_shared<app::AppState>(s, nullptr);
        app.state().manage(state);
        ASSERT_TRUE(keychain::keychain_write(space, WebDavServer::kPassword).ok());
    }
    void TearDown() override {
        app.wait_idle();
        (void)keychain::keychain_delete(space);
        log::shutdown();
    }

    // Sends one call and waits for its one answer envelope.
    std::string call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        auto answer = std::make_shared<std::promise<std::string>>();
        auto done = answer->get_future();
        shell::Invoke inv{app, name, std::move(args),
                          shell::Reply(name, [answer](std::string e) { answer->set_value(std::move(e)); })};
        EXPECT_TRUE(commands::command_dispatch(inv)) << name;
        if (done.wait_for(20s) != std::future_status::ready) return "no answer";
        return done.get();
    }
    std::string last_body() {
        auto bodies = standin.api_bodies();
        return bodies.empty() ? std::string("none") : bodies.back();
    }
    std::string log_text() { return homvale::testing::read_file(tmp.path() / "logs" / "homvale.log"); }

    homvale::testing::TempDir tmp;
    VaultStandin standin;
    homvale::testing::TestApp app;
    std::shared_ptr<app::AppState> state;
    // The process id keeps this keychain entry separate from other test processes.
    const std::string space = "cloudcmd" + std::to_string(::getpid());
};

}  // namespace

TEST_F(cloud_commands, EachCommandPostsItsBodyAndAnswersTheRecordInThePagesForm) {
    // A link with every field present. It appears unchanged in both reply and answer, so complete
    // records pass through in the page's key order.
    const std::string link_full =
        R"({"id":"l1","url":"https://x/s/1","createdAt":10,"expiresAt":20,"lastAccessAt":15,"accessCount":3,)"
        R"("scope":"external","level":"download","requireEmail":true,"hasPassword":true})";
    // The expected answer for most share_file cases. Reply keys are reordered to url then
    // filename, and extra fields such as id are dropped.
    const std::string new_share = R"({"url":"https://x/s/2","filename":"a.pdf"})";
    struct Case {
        std::string command;
        nlohmann::json args;
        std::string action;
        std::string reply;
        std::string wire;
        std::string answer;
    };
    // Each case gives the standin's reply, the exact body on the wire and the exact answer.
    // Unknown fields (x, next, views) are dropped and missing optional fields become null.
    // Positional arrays are read as records, and {"copy":null} reads as "copy".
    // 18446744073709551615, the largest unsigned 64-bit value, and 4294967295, the largest
    // unsigned 32-bit value, pass unchanged. revoke_device and revoke_share_link answer null
    // whatever JSON reply comes back.
    const Case cases[] = {
        {"list_processing", {}, "processing",
         R"({"next":1,"processing":[{"since":null,"stage":"analyse","bytes":18446744073709551615,"name":"a.pdf","id":"p1","x":{}},)"
         R"({"id":"p2","name":"b","bytes":0,"stage":"ocr","since":-5}]})",
         R"({"action":"processing"})",
         R"([{"id":"p1","name":"a.pdf","bytes":18446744073709551615,"stage":"analyse","since":null},)"
         R"({"id":"p2","name":"b","bytes":0,"stage":"ocr","since":-5}])"},
        {"list_devices", {}, "devices",
         R"({"devices":[{"id":"d1","current":true},{"id":"d2","label":"Bureau","createdAt":1,"lastUsedAt":2,"revokedAt":3,"current":false}]})",
         R"({"action":"devices"})",
         R"([{"id":"d1","label":null,"createdAt":null,"lastUsedAt":null,"revokedAt":null,"current":true},)"
         R"({"id":"d2","label":"Bureau","createdAt":1,"lastUsedAt":2,"revokedAt":3,"current":false}])"},
        {"list_devices", {}, "devices", R"({"devices":[]})", R"({"action":"devices"})", "[]"},
        {"revoke_device", {{"id", " d 1 "}}, "revokeDevice", R"({"ok":true})",
         R"({"action":"revokeDevice","id":" d 1 "})", "null"},
        {"revoke_device", {{"id", ""}}, "revokeDevice", R"("fait")", R"({"action":"revokeDevice","id":""})",
         "null"},
        {"list_guides", {}, "guides", R"({"guides":[{"slug":"a","title":"A"}]})", R"({"action":"guides"})",
         R"([{"slug":"a","title":"A","subtitle":null,"category":null}])"},
        {"get_guide", {{"slug", ""}}, "guide", R"(["s","T",null,"<p>é</p>"])", R"({"action":"guide","slug":""})",
         R"({"slug":"s","title":"T","subtitle":null,"content":"<p>é</p>"})"},
        {"get_storage", {}, "storage", R"({"usedBytes":0,"quotaBytes":null})", R"({"action":"storage"})",
         R"({"usedBytes":0,"quotaBytes":null})"},
        {"get_storage", {}, "storage", R"({"quotaBytes":10737418240,"usedBytes":5})", R"({"action":"storage"})",
         R"({"usedBytes":5,"quotaBytes":10737418240})"},
        {"list_share_links", {{"path", "/"}}, "links", R"({"links":[],"next":"x"})",
         R"({"action":"links","path":"/"})", "[]"},
        {"list_share_links", {{"path", " /Été 2026/a.pdf"}}, "links",
         R"({"links":[{"id":"l1","url":"u","accessCount":0,"scope":"internal","level":{"copy":null},)"
         R"("requireEmail":false,"hasPassword":false,"views":9}, )" + link_full + "]}",
         R"({"action":"links","path":" /Été 2026/a.pdf"})",
         R"([{"id":"l1","url":"u","createdAt":null,"expiresAt":null,"lastAccessAt":null,"accessCount":0,)"
         R"("scope":"internal","level":"copy","requireEmail":false,"hasPassword":false},)" + link_full + "]"},
        {"share_file",
         {{"path", "/a.pdf"}, {"options", {{"scope", "external"}, {"level", "download"}, {"requireEmail", false}}}},
         "share", new_share,
         R"({"action":"share","expiryDays":null,"level":"download","password":null,"path":"/a.pdf","requireEmail":false,"scope":"external"})",
         new_share},
        {"share_file",
         {{"path", "/a.pdf"},
          {"options",
           {{"scope", "internal"}, {"level", "read"}, {"expiryDays", 7}, {"requireEmail", true}, {"note", "x"},
            {"password", ""}}}},
         "share", R"({"filename":"a.pdf","url":"https://x/s/2","id":"l2"})",
         R"({"action":"share","expiryDays":7,"level":"read","password":"","path":"/a.pdf","requireEmail":true,"scope":"internal"})",
         new_share},
        {"share_file", {{"path", "/a.pdf"}, {"options", nlohmann::json::parse(R"(["internal","copy",null,null,false])")}},
         "share", new_share,
         R"({"action":"share","expiryDays":null,"level":"copy","password":null,"path":"/a.pdf","requireEmail":false,"scope":"internal"})",
         new_share},
        {"share_file",
         {{"path", "/a.pdf"},
          {"options", nlohmann::json::parse(R"({"scope":{"external":null},"level":{"read":null},)"
                                            R"("expiryDays":4294967295,"password":"s3cr\"t","requireEmail":true})")}},
         "share", new_share,
         R"({"action":"share","expiryDays":4294967295,"level":"read","password":"s3cr\"t","path":"/a.pdf","requireEmail":true,"scope":"external"})",
         new_share},
        {"share_file", {{"path", ""}, {"options", nlohmann::json::parse(R"(["external","download",0,"",true])")}},
         "share", new_share,
         R"({"action":"share","expiryDays":0,"level":"download","password":"","path":"","requireEmail":true,"scope":"external"})",
         R"({"url":"https://x/s/2","filename":""})"},
        {"revoke_share_link", {{"id", "l1"}}, "revokeLink", "null", R"({"action":"revokeLink","id":"l1"})", "null"},
        {"revoke_share_link", {{"id", "l1"}, {"path", "/ignored"}}, "revokeLink", "{}",
         R"({"action":"revokeLink","id":"l1"})", "null"},
    };
    // For each case: install the reply, count the bodies, call, then require exactly one new body
    // equal to the expected wire text.
    for (const auto& c : cases) {
        standin.set_action_json(c.action, c.reply);
        std::size_t before = standin.api_bodies().size();
        // Cases written `{}` hold a null json value rather than an object, so they are sent as an
        // empty object.
        EXPECT_EQ(call(c.command, c.args.is_null() ? nlohmann::json::object() : c.args), ok(c.answer)) << c.wire;
        EXPECT_EQ(standin.api_bodies().size(), before + 1) << c.wire;
        EXPECT_EQ(last_body(), c.wire);
    }
    auto seen = standin.requests_to(VaultStandin::kApiPath);
    for (const auto& r : seen) {
        // Every API request carried the token the fixture stored.
        EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + WebDavServer::kPassword);
        EXPECT_EQ(r.header("content-type"), "application/json");
    }
    // app_url ends in "/", yet the endpoint is logged as standin.url() + "/api/drive/desktop",
    // with a single slash.
    EXPECT_NE(log_text().find("POST " + standin.url() + "/api/drive/desktop [share] → 200 OK"), std::string::npos);
}

TEST_F(cloud_commands, ArgumentsOutsideTheirFormAreRefusedByTheShellAndSendNothing) {
    // The refused option shapes are these. Mis-cased or unknown scope or level. An expiryDays that
    // is negative, fractional, written as a float (7.0 and 1e3 included), a string, or 4294967296,
    // one past the largest accepted value. A password that is not a string. A missing or
    // non-boolean requireEmail, a missing scope or a null level. Enum objects whose value is not
    // null or with other than one key. Arrays of four or six elements, or with a null scope.
    // Scalars.
    const char* bad_options[] = {
        R"({"scope":"external","level":"Read","requireEmail":false})",
        R"({"scope":"External","level":"read","requireEmail":false})",
        R"({"scope":"internal","level":"edit","requireEmail":false})",
        R"({"scope":"internal","level":"read","expiryDays":-1,"requireEmail":false})",
        R"({"scope":"internal","level":"read","expiryDays":2.5,"requireEmail":false})",
        R"({"scope":"internal","level":"read","expiryDays":7.0,"requireEmail":false})",
        R"({"scope":"internal","level":"read","expiryDays":1e3,"requireEmail":false})",
        R"({"scope":"internal","level":"read","expiryDays":4294967296,"requireEmail":false})",
        R"({"scope":"internal","level":"read","expiryDays":"7","requireEmail":false})",
        R"({"scope":"internal","level":"read","password":5,"requireEmail":false})",
        R"({"scope":"internal","level":"read","password":false,"requireEmail":false})",
        R"({"scope":"internal","level":"read"})",
        R"({"scope":"internal","level":"read","requireEmail":null})",
        R"({"scope":"internal","level":"read","requireEmail":"true"})",
        R"({"level":"read","requireEmail":true})",
        R"({"scope":"internal","level":null,"requireEmail":true})",
        R"({"scope":{"external":1},"level":"read","requireEmail":true})",
        R"({"scope":{"external":null,"internal":null},"level":"read","requireEmail":true})",
        R"({"scope":{},"level":"read","requireEmail":true})",
        R"(["internal","copy",null,false])",
        R"(["internal","copy",null,null,false,null])",
        R"([null,"copy",null,null,false])",
        R"([])",
        R"("internal")",
        R"(5)",
        R"(null)",
        R"(true)",
    };
    for (const char* options : bad_options) {
        auto answer = nlohmann::json::parse(call("share_file", {{"path", "/a.pdf"}, {"options", nlohmann::json::parse(options)}}));
        ASSERT_TRUE(answer.contains("err")) << options;
        // A plain string err is the shell's refusal form; errors from a command's own code arrive
        // as objects.
        EXPECT_TRUE(answer["err"].is_string()) << options << " → " << answer.dump();
    }
    // Missing keys or wrong types in each command's own arguments, including "ids" where
    // revoke_share_link expects "id".
    const std::pair<const char*, nlohmann::json> bad_args[] = {
        {"share_file", {{"path", "/a.pdf"}}},
        {"share_file", {{"options", {{"scope", "internal"}, {"level", "read"}, {"requireEmail", false}}}}},
        {"share_file", {{"path", 5}, {"options", {{"scope", "internal"}, {"level", "read"}, {"requireEmail", false}}}}},
        {"revoke_device", nlohmann::json::object()},
        {"revoke_device", {{"id", nullptr}}},
        {"get_guide", {{"slug", 5}}},
        {"list_share_links", {{"path", nlohmann::json::array()}}},
        {"revoke_share_link", {{"ids", "l1"}}},
    };
    for (const auto& [command, args] : bad_args) {
        auto answer = nlohmann::json::parse(call(command, args));
        EXPECT_TRUE(answer["err"].is_string()) << command << " " << args.dump() << " → " << answer.dump();
    }
    // A missing options key gets exactly the text that missing_key_refusal builds.
    EXPECT_EQ(call("share_file", {{"path", "/a.pdf"}}),
              nlohmann::json({{"err", commands::missing_key_refusal("share_file", "options")}}).dump());
    // None of these refusals sent a request or logged a POST.
    EXPECT_TRUE(standin.requests().empty());
    EXPECT_EQ(log_text().find("POST"), std::string::npos);
}

// Two halves. First, the space id is set but its token is deleted. Then the token is back but no
// space id is set. Each answers not_connected for all nine commands.
TEST_F(cloud_commands, WithoutASpaceOrItsTokenEachAnswersNotConnectedAndSendsNothing) {
    ASSERT_TRUE(keychain::keychain_delete(space).ok());
    for (const auto& p : plain_calls()) EXPECT_EQ(call(p.command, p.args), err(AppError::not_connected())) << p.command;
    app::expect_state_lock(state->settings)->space_id.reset();
    ASSERT_TRUE(keychain::keychain_write(space, WebDavServer::kPassword).ok());
    for (const auto& p : plain_calls()) EXPECT_EQ(call(p.command, p.args), err(AppError::not_connected())) << p.command;
    EXPECT_TRUE(standin.requests().empty());
}

// The status map as the page receives it: 405 and 412 both mean already_exists, while statuses
// outside the map, such as 400, 500 and 503, arrive as http(status).
TEST_F(cloud_commands, EveryStatusOfTheMapReachesThePageAsItsKind) {
    const std::pair<int, AppError> statuses[] = {
        {401, AppError::unauthorized()},   {403, AppError::read_only()},      {404, AppError::not_found()},
        {405, AppError::already_exists()}, {412, AppError::already_exists()}, {409, AppError::missing_parent()},
        {423, AppError::locked()},         {507, AppError::quota_exceeded()}, {500, AppError::http(500)},
        {400, AppError::http(400)},        {503, AppError::http(503)},
    };
    auto calls = plain_calls();
    std::size_t i = 0;
    for (const auto& [status, kind] : statuses) {
        // Cycles through the nine calls. The tenth and eleventh statuses, 400 and 503, fall back
        // to calls[0] and calls[1], list_processing and list_devices.
        const auto& p = calls[i++ % calls.size()];
        // The status fault is set on that command's action only.
        standin.fault_action(p.action, {VaultStandin::FaultKind::Status, status, 0ms, 1});
        EXPECT_EQ(call(p.command, p.args), err(kind)) << p.command << " " << status;
        // The log line holds the action in brackets, an arrow and the status code followed by a
        // space.
        EXPECT_NE(log_text().find(fmt::format("[{}] → {} ", p.action, status)), std::string::npos) << status;
    }
    // A slug the service does not know: whatever it answers, through the same map.
    standin.set_action_json("guide", R"({"error":"unknown guide"})", 404);
    // A 404 with a JSON error body still maps to not_found; the body is not read.
    EXPECT_EQ(call("get_guide", {{"slug", "inconnu"}}), err(AppError::not_found()));
    // The token the service refuses.
    standin.set_api_token("un-autre-jeton");
    // With a token the standin refuses, the page gets unauthorized and the log shows the 401.
    EXPECT_EQ(call("get_storage"), err(AppError::unauthorized()));
    EXPECT_NE(log_text().find("[storage] → 401 Unauthorized"), std::string::npos);
}

TEST_F(cloud_commands, UnreadableRepliesAndLostConnectionsFailTheCall) {
    // Checks that an unreadable reply reaches the page with code protocol, and a message that
    // starts with the kind's text followed by the client's own.
    auto protocol_of = [&](const std::string& command, nlohmann::json args, const std::string& label) {
        auto answer = nlohmann::json::parse(call(command, std::move(args)));
        EXPECT_EQ(answer["err"]["code"], "protocol") << command << " " << answer.dump();
        // The kind's text around the client's own.
        const std::string prefix = "Réponse WebDAV illisible : réponse de « " + label + " » illisible : ";
        // For example, for revokeLink the message must begin "Réponse WebDAV illisible : réponse
        // de « revokeLink » illisible : ".
        EXPECT_EQ(answer["err"]["message"].get<std::string>().rfind(prefix, 0), 0u) << answer.dump();
    };
    VaultStandin::Reply no_content;
    no_content.status = 204;
    // A 204 with no content type and no body is unreadable for both revoke commands.
    no_content.content_type.clear();
    standin.set_action("revokeLink", no_content);
    standin.set_action("revokeDevice", no_content);
    protocol_of("revoke_share_link", {{"id", "l1"}}, "revokeLink");
    protocol_of("revoke_device", {{"id", "d1"}}, "revokeDevice");
    // A body that is not JSON at all.
    standin.set_action_json("revokeDevice", "pas du JSON");
    protocol_of("revoke_device", {{"id", "d1"}}, "revokeDevice");

    // A link without accessCount is refused, although createdAt, expiresAt and lastAccessAt may be
    // missing.
    standin.set_action_json("links", R"({"links":[{"id":"l1","url":"u","scope":"internal","level":"read",)"
                                     R"("requireEmail":false,"hasPassword":false}]})");
    protocol_of("list_share_links", {{"path", "/a.pdf"}}, "links");
    // A reply with no links list.
    standin.set_action_json("links", "{}");
    protocol_of("list_share_links", {{"path", "/a.pdf"}}, "links");
    // A device without its current flag.
    standin.set_action_json("devices", R"({"devices":[{"id":"d1","current":true},{"id":"d2"}]})");
    protocol_of("list_devices", {}, "devices");
    // A repeated key is refused, even though both values are valid.
    standin.set_action_json("processing", R"({"processing":[],"processing":[]})");
    protocol_of("list_processing", {}, "processing");
    // A guide with a null title.
    standin.set_action_json("guides", R"({"guides":[{"slug":"a","title":null}]})");
    protocol_of("list_guides", {}, "guides");
    // A negative used byte count.
    standin.set_action_json("storage", R"({"usedBytes":-1})");
    protocol_of("get_storage", {}, "storage");
    // Two JSON values in one body.
    standin.set_action_json("storage", R"({"usedBytes":1} {})");
    protocol_of("get_storage", {}, "storage");
    // A share reply without a filename.
    standin.set_action_json("share", R"({"url":"u"})");
    protocol_of("share_file",
                {{"path", "/a.pdf"}, {"options", {{"scope", "internal"}, {"level", "read"}, {"requireEmail", false}}}},
                "share");
    // A malformed reply from the standin's fault mode also maps to protocol.
    standin.fault_action("guide", {VaultStandin::FaultKind::Malformed});
    protocol_of("get_guide", {{"slug", "s"}}, "guide");

    // A cut connection or a 300 ms stall reaches the page with code network, not protocol.
    standin.fault_action("storage", {VaultStandin::FaultKind::Cut});
    EXPECT_EQ(nlohmann::json::parse(call("get_storage"))["err"]["code"], "network");
    standin.fault_action("storage", {VaultStandin::FaultKind::Stall, 0, 300ms});
    EXPECT_EQ(nlohmann::json::parse(call("get_storage"))["err"]["code"], "network");
}

TEST_F(cloud_commands, NeitherRequestNorReplyBodiesReachTheLog) {
    const std::string password = "mot-de-passe-tres-secret";
    const std::string content = "contenu-du-guide-confidentiel";
    // The guide content reaches the page in the answer but must not appear in the log.
    standin.set_action_json("guide", R"({"slug":"s","title":"t","content":")" + content + R"("})");
    EXPECT_EQ(nlohmann::json::parse(call("get_guide", {{"slug", "s"}}))["ok"]["content"], content);
    auto shared = call("share_file", {{"path", "/Dossier-prive/releve.pdf"},
                                      {"options", {{"scope", "external"}, {"level", "read"}, {"password", password},
                                                   {"requireEmail", true}}}});
    EXPECT_EQ(shared, ok(R"({"url":"http://127.0.0.1/s/abc","filename":"releve.pdf"})"));
    // The password is sent in the request body, yet it must not appear in the log.
    EXPECT_NE(last_body().find(password), std::string::npos);

    // An unterminated reply: its text stays out of the log and out of the error's message.
    standin.set_action_json("guide", R"({"slug":"s","content":"fragment-de-reponse)");
    // An unterminated JSON reply fails with protocol, and its text appears neither in the envelope
    // nor in the log.
    auto broken = call("get_guide", {{"slug", "s"}});
    EXPECT_NE(broken.find("protocol"), std::string::npos) << broken;
    EXPECT_EQ(broken.find("fragment-de-reponse"), std::string::npos) << broken;
    // A 500 on share whose options, given as an array, carry the password; the answer is ignored
    // and only the log is checked.
    standin.fault_action("share", {VaultStandin::FaultKind::Status, 500});
    (void)call("share_file", {{"path", "/Dossier-prive/releve.pdf"},
                              {"options", nlohmann::json::array({"external", "read", 3, password, false})}});

    const std::string log = log_text();
    EXPECT_NE(log.find("[guide] → 200 OK"), std::string::npos) << log;
    EXPECT_NE(log.find("[share] → 500 Internal Server Error"), std::string::npos) << log;
    // None of the password, the guide content, the broken reply text, the shared folder's name or
    // the stored token appears in the log.
    for (const std::string& secret : {password, content, std::string("fragment-de-reponse"),
                                      std::string("Dossier-prive"), std::string("injected"),
                                      std::string(WebDavServer::kPassword)}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
    }
}

// After the device in use is revoked, the API and the next sync pass are both refused. The session
// still reads as connected and no local file is lost.
TEST_F(cloud_commands, RevokingTheDeviceInUseLeavesTheNextPassRefused) {
    WebDavServer drive;
    fs::create_directories(drive.root() / "Documents");
    homvale::testing::write_file(drive.root() / "Documents" / "avant.txt", "avant\n");
    drive.fix_ownership();
    // The standin forwards drive requests to the real WebDavServer. The webdav client below
    // connects through standin.url(), so revoking a device at the standin also stops drive access.
    standin.set_drive_upstream(drive.url());
    // d1's token is kPassword, the token the fixture stored, so d1 is the device in use; d2 has
    // its own token.
    standin.set_devices({{"d1", "Ce poste", 100, 200, std::nullopt, WebDavServer::kPassword},
                         {"d2", "Téléphone", 100, 150, std::nullopt, "jeton-telephone"}});
    const fs::path root = tmp.path() / "Coffre";
    fs::create_directories(root);
    {
        // The sync root and zone are set under the settings lock in a block, so the lock is
        // released before the pass.
        auto s = app::expect_state_lock(state->settings);
        s->sync_root = root;
        s->sync_zone = "/Documents";
    }
    // Unlike SetUp, this test gives the state a real database and a webdav client, which sync_pass
    // uses.
    auto db = state::state_db_open(tmp.path() / "state.db");
    ASSERT_TRUE(db.ok());
    *app::expect_state_lock(state->state_db) = *db;
    auto client = webdav::webdav_client_new(standin.url(), WebDavServer::kUser, WebDavServer::kPassword);
    ASSERT_TRUE(client.ok());
    *app::expect_state_lock(state->webdav_client) = *client;

    // The first pass ends Idle and brings avant.txt down from the drive.
    sync::sync_pass(app);
    EXPECT_EQ(app::expect_state_lock(state->sync_status)->phase, sync::SyncPhase::Idle);
    EXPECT_TRUE(fs::exists(root / "avant.txt"));

    auto devices = nlohmann::json::parse(call("list_devices"));
    ASSERT_EQ(devices["ok"].size(), 2u) << devices.dump();
    EXPECT_EQ(devices["ok"][0]["current"], true);
    // Revoking d1 answers null, and the standin marks it revoked.
    EXPECT_EQ(call("revoke_device", {{"id", "d1"}}), ok("null"));
    EXPECT_TRUE(standin.devices()[0].revoked_at.has_value());

    // The service refuses the token from then on, on its API and on the drive.
    EXPECT_EQ(call("list_devices"), err(AppError::unauthorized()));
    homvale::testing::write_file(root / "apres.txt", "après\n");
    // Clears the app before the second pass, so the one expected notification comes from that
    // pass.
    app.clear();
    sync::sync_pass(app);
    // The pass ends in Error with the unauthorized message and a single notification that asks the
    // user to reconnect.
    auto status = *app::expect_state_lock(state->sync_status);
    EXPECT_EQ(status.phase, sync::SyncPhase::Error);
    EXPECT_EQ(status.message, AppError::unauthorized().message());
    auto notes = app.notifications();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].title, "La synchronisation ne passe plus");
    EXPECT_NE(notes[0].body.find("Reconnectez-vous"), std::string::npos) << notes[0].body;
    // The session still reads as connected; nothing local is lost and nothing reached the drive.
    EXPECT_EQ(nlohmann::json::parse(call("get_session"))["ok"]["connected"], true);
    EXPECT_TRUE(fs::exists(root / "avant.txt"));
    EXPECT_TRUE(fs::exists(root / "apres.txt"));
    EXPECT_FALSE(fs::exists(drive.root() / "Documents" / "apres.txt"));
}

// The standin keeps account state that its actions change: links are created and revoked, guides
// are listed and read, and devices are revoked and paired.
TEST_F(cloud_commands, TheStandInAccountChangesWithItsActions) {
    standin.set_links({});
    standin.set_guides({{"a", "A", std::nullopt, "Essentiel", "<p>a</p>"}, {"b", "B", "sous-titre", std::nullopt, "<p>b</p>"}});
    standin.set_devices({{"d1", "Ce poste", 100, 200, std::nullopt, WebDavServer::kPassword},
                         {"d2", std::nullopt, 100, std::nullopt, std::nullopt, "jeton-telephone"}});

    EXPECT_EQ(call("list_share_links", {{"path", "/a.pdf"}}), ok("[]"));
    // A share with 7 expiry days and an empty password. The new link's URL is the standin's
    // address followed by /s/l1.
    EXPECT_EQ(call("share_file", {{"path", "/Docs/a.pdf"},
                                  {"options", {{"scope", "external"}, {"level", "copy"}, {"expiryDays", 7},
                                               {"password", ""}, {"requireEmail", true}}}}),
              ok(R"({"url":")" + standin.url() + R"(/s/l1","filename":"a.pdf"})"));
    auto links = nlohmann::json::parse(call("list_share_links", {{"path", "/Docs/a.pdf"}}))["ok"];
    ASSERT_EQ(links.size(), 1u) << links.dump();
    EXPECT_EQ(links[0]["id"], "l1");
    // expiresAt minus createdAt is 7 × 86400 = 604800 seconds.
    EXPECT_EQ(links[0]["expiresAt"].get<std::int64_t>() - links[0]["createdAt"].get<std::int64_t>(), 7 * 86400);
    EXPECT_EQ(links[0]["scope"], "external");
    EXPECT_EQ(links[0]["level"], "copy");
    // The link reads hasPassword true even though the password given was "".
    EXPECT_EQ(links[0]["hasPassword"], true);
    EXPECT_EQ(call("revoke_share_link", {{"id", "l1"}}), ok("null"));
    // Revoking the same link a second time gives not_found.
    EXPECT_EQ(call("revoke_share_link", {{"id", "l1"}}), err(AppError::not_found()));
    EXPECT_EQ(call("list_share_links", {{"path", "/Docs/a.pdf"}}), ok("[]"));

    EXPECT_EQ(call("list_guides"), ok(R"([{"slug":"a","title":"A","subtitle":null,"category":"Essentiel"},)"
                                      R"({"slug":"b","title":"B","subtitle":"sous-titre","category":null}])"));
    EXPECT_EQ(call("get_guide", {{"slug", "b"}}),
              ok(R"({"slug":"b","title":"B","subtitle":"sous-titre","content":"<p>b</p>"})"));
    // An unknown slug gives not_found.
    EXPECT_EQ(call("get_guide", {{"slug", "c"}}), err(AppError::not_found()));

    // Another device's revocation leaves this one working; this one's refuses it until it pairs again.
    EXPECT_EQ(call("revoke_device", {{"id", "d2"}}), ok("null"));
    auto devices = nlohmann::json::parse(call("list_devices"))["ok"];
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]["current"], true);
    EXPECT_TRUE(devices[1]["revokedAt"].is_number());
    EXPECT_EQ(devices[1]["current"], false);
    EXPECT_EQ(call("revoke_device", {{"id", "d9"}}), err(AppError::not_found()));
    // Revoking d1, the device in use, makes the next call unauthorized.
    EXPECT_EQ(call("revoke_device", {{"id", "d1"}}), ok("null"));
    EXPECT_EQ(call("get_storage"), err(AppError::unauthorized()));
    auto http = *http::HttpClient::create();
    // A pairing request on the standin's device page with port, state and name answers 302. After
    // it, the API accepts calls again, now as a third device.
    auto paired = http->send(http::Request("GET", standin.url() + "/fr/device?port=9&state=s&name=Poste%20neuf"));
    ASSERT_TRUE(paired.ok());
    EXPECT_EQ(paired.response().status, 302);
    devices = nlohmann::json::parse(call("list_devices"))["ok"];
    ASSERT_EQ(devices.size(), 3u) << devices.dump();
    EXPECT_EQ(devices[0]["current"], false);
    // The new device carries the name from the query and is now current, while d1 no longer is.
    EXPECT_EQ(devices[2]["label"], "Poste neuf");
    EXPECT_EQ(devices[2]["current"], true);
}

// The standalone program, as someone trying the application runs it.
TEST_F(cloud_commands, TheStandaloneProgramAnswersEveryActionWithItsSampleAccount) {
    // The standalone standin program is started on a free port and its sample account is queried
    // through the same commands.
    const int port = homvale::testing::free_port();
    const std::string binary = std::string(HOMVALE_BINARY_DIR) + "/tests/homvale-standin";
    const std::string port_text = std::to_string(port);
    // The child sends its standard output to /dev/null and execs the program. If exec fails, it
    // exits with 127.
    pid_t pid = ::fork();
    if (pid == 0) {
        int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, STDOUT_FILENO);
        ::execl(binary.c_str(), "homvale-standin", "--port", port_text.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // The destructor sends SIGTERM and reaps the child on every way out of the test, including a
    // failed ASSERT.
    struct Stop {
        pid_t pid;
        ~Stop() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } stop{pid};
    const std::string url = "http://127.0.0.1:" + port_text;
    app::expect_state_lock(state->settings)->app_url = url;
    std::string storage;
    // Retries for up to 400 × 50 ms, that is 20 seconds, while the answer still mentions network,
    // to give the program time to start listening.
    for (int i = 0; i < 400; ++i) {
        storage = call("get_storage");
        if (storage.find("network") == std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    // The sample account's storage figures.
    EXPECT_EQ(storage, ok(R"({"usedBytes":1288490189,"quotaBytes":10737418240})"));

    // Requires an ok answer and returns its value.
    auto list = [&](const std::string& command, nlohmann::json args = nlohmann::json::object()) {
        auto answer = nlohmann::json::parse(call(command, std::move(args)));
        EXPECT_TRUE(answer.contains("ok")) << command << " " << answer.dump();
        return answer["ok"];
    };
    EXPECT_EQ(list("list_processing").size(), 3u);
    auto devices = list("list_devices");
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0]["current"], true);
    EXPECT_TRUE(devices[2]["revokedAt"].is_number());
    auto guides = list("list_guides");
    ASSERT_GE(guides.size(), 2u);
    EXPECT_FALSE(list("get_guide", {{"slug", guides[0]["slug"]}})["content"].get<std::string>().empty());
    const std::string file = "/Documents/bienvenue.txt";
    // The sample file starts with two links. share_file adds a third, the last in the list, which
    // is then revoked.
    EXPECT_EQ(list("list_share_links", {{"path", file}}).size(), 2u);
    auto made = list("share_file", {{"path", file}, {"options", nlohmann::json::parse(R"(["internal","read",null,null,false])")}});
    EXPECT_EQ(made["filename"], "bienvenue.txt");
    auto links = list("list_share_links", {{"path", file}});
    ASSERT_EQ(links.size(), 3u);
    EXPECT_EQ(call("revoke_share_link", {{"id", links[2]["id"]}}), ok("null"));
    EXPECT_EQ(call("revoke_device", {{"id", devices[1]["id"]}}), ok("null"));
}

namespace {

// `levels` arrays, one inside the other, read by the JSON reader (which does not recurse).
nlohmann::json nested(std::size_t levels, const std::string& inner = "0") {
    // For example, nested(2) parses "[[0]]".
    return nlohmann::json::parse(std::string(levels, '[') + inner + std::string(levels, ']'));
}

}  // namespace

// The dispatcher refuses arguments nested past 512 levels before any command body reads them.
TEST_F(cloud_commands, ArgumentsNestedPastTheBoundAreRefusedBeforeAnyBodyReadsThem) {
    const std::size_t before = standin.api_bodies().size();
    // Each set of arguments is built in place and moved: a copy of it would recurse as deep.
    auto with = [](nlohmann::json args, const char* key, nlohmann::json value) {
        args[key] = std::move(value);
        return args;
    };
    // Copied into the task, read as the share options, or only carried along: all refused alike.
    struct Case {
        const char* command;
        std::function<nlohmann::json()> args;
    };
    // Four cases nest 100000 levels: as the share options, inside a share option, as an extra key
    // on list_dir, and as an extra key on set_hosts. Each expects the same refusal naming its
    // command.
    const Case cases[] = {
        {"share_file", [&] { return with({{"path", "/a.pdf"}}, "options", nested(100000)); }},
        {"share_file", [&] {
             nlohmann::json options = nlohmann::json::object();
             options["scope"] = nested(100000);
             return with({{"path", "/a.pdf"}}, "options", std::move(options));
         }},
        {"list_dir", [&] { return with({{"path", "/Docs"}}, "extra", nested(100000)); }},
        {"set_hosts", [&] { return with({{"webdavUrl", standin.url()}, {"appUrl", standin.url()}}, "x", nested(100000)); }},
        {"list_guides", [&] { return with(nlohmann::json::object(), "extra", nested(512)); }},  // 513 with the arguments' object
    };
    for (const auto& c : cases) {
        auto answer = nlohmann::json::parse(call(c.command, c.args()));
        EXPECT_EQ(answer, nlohmann::json({{"err", fmt::format("invalid args for command {}: nested deeper than 512 levels",
                                                             c.command)}}))
            << c.command;
    }
    // Nothing was posted, and set_hosts did not change webdav_url.
    EXPECT_EQ(standin.api_bodies().size(), before) << "nothing was posted";
    EXPECT_EQ(app::settings_snapshot(*state).webdav_url, standin.url());

    // At the bound the arguments reach the body, which reads them as usual.
    auto at_bound = nlohmann::json::parse(call("share_file", with({{"path", "/a.pdf"}}, "options", nested(511))));
    ASSERT_TRUE(at_bound.contains("err")) << at_bound;
    EXPECT_TRUE(at_bound["err"].is_string()) << "the options do not conform: the shell's refusal";
    EXPECT_EQ(at_bound["err"].get<std::string>().find("nested deeper"), std::string::npos) << at_bound;
    // list_guides ignores an extra key at the bound and answers ok.
    EXPECT_TRUE(nlohmann::json::parse(call("list_guides", with(nlohmann::json::object(), "extra", nested(511)))).contains("ok"));
}
