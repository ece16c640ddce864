// Against the real keychain daemon of the test session.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <libsecret/secret.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "keychain/keychain.hpp"
#include "lib/setup_app.hpp"
#include "shell/plugins/log.hpp"
#include "support/own_keychain.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

using homvale::ErrorKind;
using namespace homvale::keychain;
namespace fs = std::filesystem;

namespace {

// What another program uses for a generic password of the same service and account.
const SecretSchema* foreign_schema() {
    static const SecretSchema s = [] {
        SecretSchema v;
        std::memset(&v, 0, sizeof v);
        v.name = "org.example.Other";
        v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return v;
    }();
    return &s;
}

// Items of our service and that account, whoever stored them.
int item_count(const std::string& account) {
    SecretSchema any;
    std::memset(&any, 0, sizeof any);
    any.name = "any";
    any.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    any.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    any.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    GError* err = nullptr;
    GList* items = secret_password_search_sync(&any, SECRET_SEARCH_ALL, nullptr, &err, "service", "com.homvale.desktop",
                                               "account", account.c_str(), nullptr);
    if (err != nullptr) {
        ADD_FAILURE() << err->message;
        g_error_free(err);
        return -1;
    }
    int n = static_cast<int>(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    return n;
}

std::string unique_account(const char* base) { return std::string(base) + "-" + std::to_string(::getpid()); }

// What the user reads of a keychain out of reach, locked, or without a collection to store into.
const std::string kUnreachable =
    "Trousseau système inaccessible : aucun service de trousseau ne répond sur le bus de la session. Démarrez "
    "votre trousseau, puis réessayez ; sans écran, démarrez-en un déverrouillé comme l'explique le README.";
const std::string kLocked =
    "Trousseau système inaccessible : le trousseau est verrouillé et n'a pas été déverrouillé (sa demande de mot de "
    "passe n'a pas pu s'ouvrir ou a été refusée). Déverrouillez votre trousseau, puis réessayez ; sans écran, "
    "démarrez-en un déverrouillé comme l'explique le README.";
const std::string kNoCollection =
    "Trousseau système inaccessible : le trousseau n'a pas de collection par défaut et n'a pas pu en créer une (sa "
    "demande de mot de passe n'a pas pu s'ouvrir). Ouvrez votre trousseau depuis votre session, puis réessayez ; "
    "sans écran, démarrez-en un déverrouillé comme l'explique le README.";

// The log in a file of the test's own while it lives.
struct FileLog {
    explicit FileLog(const fs::path& dir) : file(dir / "homvale.log") {
        homvale::log::LogSettings ls;
        ls.to_stdout = false;
        ls.directory = dir;
        ok = homvale::log::init(ls).ok();
    }
    ~FileLog() { homvale::log::shutdown(); }
    std::string text() const { return fs::exists(file) ? homvale::testing::read_file(file) : std::string(); }
    fs::path file;
    bool ok = false;
};

// The start's connection of a space whose token is looked up: whether a client came of it.
bool restored(const std::string& space_id) {
    homvale::config::Settings s = homvale::config::settings_default();
    s.username = "marie";
    s.space_id = space_id;
    homvale::app::AppState state(s, nullptr);
    homvale::lib::restore_connection(state);
    return state.webdav_client.lock()->has_value();
}

}  // namespace

TEST(keychain, RoundTripReplaceAndDelete) {
    const std::string a = unique_account("space-a"), b = unique_account("space-b");
    auto none = keychain_read(a);
    ASSERT_TRUE(none.ok()) << none.error().message();
    EXPECT_FALSE(none->has_value());

    ASSERT_TRUE(keychain_write(a, "premier jeton é").ok());
    ASSERT_TRUE(keychain_write(b, "autre").ok());
    ASSERT_TRUE(keychain_write(a, std::string(" second\0jeton ", 14)).ok());
    EXPECT_EQ(item_count(a), 1);
    auto read = keychain_read(a);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(**read, std::string(" second\0jeton ", 14));  // stored unchanged
    EXPECT_EQ(**keychain_read(b), "autre");

    ASSERT_TRUE(keychain_delete(a).ok());
    EXPECT_EQ(item_count(a), 0);
    EXPECT_FALSE(keychain_read(a)->has_value());
    EXPECT_TRUE(keychain_delete(a).ok());  // already gone
    EXPECT_EQ(**keychain_read(b), "autre");
    ASSERT_TRUE(keychain_delete(b).ok());
}

TEST(keychain, SecretThatIsNotTextIsAKeychainError) {
    const std::string a = unique_account("foreign");
    SecretValue* v = secret_value_new("\xff\xfe\x00", 3, "application/octet-stream");
    GError* err = nullptr;
    ASSERT_TRUE(secret_password_store_binary_sync(foreign_schema(), SECRET_COLLECTION_DEFAULT, "other", v, nullptr,
                                                  &err, "service", "com.homvale.desktop", "account", a.c_str(),
                                                  nullptr));
    secret_value_unref(v);
    auto read = keychain_read(a);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind(), ErrorKind::Keychain);
    EXPECT_EQ(read.error().message(), "Trousseau système inaccessible : Data is not UTF-8 encoded");
    // Its bytes as stored, for a write that puts them back.
    EXPECT_EQ(keychain_read_stored(a)->value_or(""), std::string("\xff\xfe\x00", 3));
    // Found by service and account alone: the other program's item is ours to delete.
    EXPECT_TRUE(keychain_delete(a).ok());
    EXPECT_EQ(item_count(a), 0);
}

TEST(keychain, AccountThatIsNotTextIsRefusedBeforeAnyCall) {
    auto read = keychain_read("\xff");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), "Trousseau système inaccessible : Attribute account is invalid: not UTF-8 text");
}

// libsecret keeps its bus connection for the life of the process, so the unreachable bus is
// tried in a fresh copy of this program whose session bus address names a dead socket.
TEST(keychain, UnreachableBusIsAKeychainErrorForEveryCall) {
    homvale::testing::TempDir dir;
    fs::path sock = dir.path() / "dead-bus";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // bound, never listening: connections are refused

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "DBUS_SESSION_BUS_ADDRESS=", 25) != 0) env_text.emplace_back(*e);
    env_text.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + sock.string());
    env_text.push_back("HOMVALE_KEYCHAIN_CHILD=1");
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);

    fs::path out = dir.path() / "child.txt";
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=keychain_child.UnreachableBus";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::string text = homvale::testing::read_file(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_NE(text.find("[  PASSED  ] 1 test."), std::string::npos) << text;
}

TEST(keychain_child, UnreachableBus) {
    if (std::getenv("HOMVALE_KEYCHAIN_CHILD") == nullptr) GTEST_SKIP() << "run by UnreachableBusIsAKeychainErrorForEveryCall";
    auto read = keychain_read("space-x");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind(), ErrorKind::Keychain);
    EXPECT_EQ(read.error().message(), kUnreachable);
    auto write = keychain_write("space-x", "jeton-secret");
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(write.error().message(), kUnreachable);
    auto del = keychain_delete("space-x");
    ASSERT_FALSE(del.ok());
    EXPECT_EQ(del.error().message(), kUnreachable);
    std::printf("%s\n", read.error().message().c_str());
}

// A keychain that is locked, or has no collection to store into, while no password prompt can
// open (a headless machine): a Keychain error saying what to do, never a missing token. On a
// keychain daemon of the test's own, since it is locked.
TEST(keychain, LockedOrCollectionlessKeychainIsToldApartFromAMissingToken) {
    if (homvale::testing::in_own_keychain()) GTEST_SKIP() << "the child's own cases run";
    const std::pair<const char*, bool> cases[] = {{"keychain_own.Locked", true}, {"keychain_own.NoCollection", false}};
    for (const auto& [name, login_collection] : cases) {
        homvale::testing::TempDir dir;
        auto run = homvale::testing::run_with_own_keychain(name, dir.path(), login_collection);
        EXPECT_TRUE(run.passed) << name << "\n" << run.output;
    }
}

// The daemon gone during the run and started again: the program reaches it again, without a
// restart, for every call; while it is gone, each call says so.
TEST(keychain, ADaemonStartedAgainIsReachedAgain) {
    if (homvale::testing::in_own_keychain()) GTEST_SKIP() << "the child's own case runs";
    homvale::testing::TempDir dir;
    auto run = homvale::testing::run_with_own_keychain("keychain_own.DaemonStartedAgain", dir.path());
    EXPECT_TRUE(run.passed) << run.output;
}

TEST(keychain_own, DaemonStartedAgain) {
    if (!homvale::testing::in_own_keychain()) GTEST_SKIP() << "run by ADaemonStartedAgainIsReachedAgain";
    ASSERT_TRUE(keychain_write("space-a", "jeton-a").ok());
    ASSERT_TRUE(keychain_write("space-c", "jeton-c").ok());

    // Each kind of call is the first one to meet the daemon started again, while the library
    // still holds its connection to the one that went; or after calls refused while it was gone.
    struct Case {
        const char* label;
        bool asked_while_gone;
        std::function<void()> first_call;
    };
    const Case cases[] = {
        {"read", false,
         [] {
             auto read = keychain_read("space-a");
             ASSERT_TRUE(read.ok()) << read.error().message();
             EXPECT_EQ(read->value_or(""), "jeton-a");
         }},
        {"write", false,
         [] {
             auto written = keychain_write("space-b", "jeton-b");
             ASSERT_TRUE(written.ok()) << written.error().message();
             EXPECT_EQ(keychain_read("space-b")->value_or(""), "jeton-b");
         }},
        {"delete", false,
         [] {
             auto removed = keychain_delete("space-c");
             ASSERT_TRUE(removed.ok()) << removed.error().message();
             EXPECT_EQ(item_count("space-c"), 0);
         }},
        {"missing item", false,
         [] {
             auto none = keychain_read("space-none");
             ASSERT_TRUE(none.ok()) << none.error().message();
             EXPECT_FALSE(none->has_value());
         }},
        {"read after calls refused", true,
         [] {
             auto read = keychain_read("space-a");
             ASSERT_TRUE(read.ok()) << read.error().message();
             EXPECT_EQ(read->value_or(""), "jeton-a");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto in_use = keychain_read("space-a");  // the library's connection, in use
        ASSERT_TRUE(in_use.ok()) << in_use.error().message();
        ASSERT_EQ(in_use->value_or(""), "jeton-a");
        ASSERT_TRUE(homvale::testing::stop_keychain_daemon());
        if (c.asked_while_gone) {
            // While it is gone, each call says so.
            EXPECT_EQ(keychain_read("space-a").error().message(), kUnreachable);
            EXPECT_EQ(keychain_write("space-b", "autre").error().message(), kUnreachable);
            EXPECT_EQ(keychain_delete("space-a").error().message(), kUnreachable);
        }
        ASSERT_TRUE(homvale::testing::start_keychain_daemon());
        c.first_call();
    }
}

TEST(keychain_own, Locked) {
    if (!homvale::testing::in_own_keychain()) GTEST_SKIP() << "run by LockedOrCollectionlessKeychainIsToldApartFromAMissingToken";
    homvale::testing::TempDir dir;
    FileLog log(dir.path());
    ASSERT_TRUE(log.ok);
    ASSERT_TRUE(keychain_write("space-a", "jeton-secret").ok());
    ASSERT_TRUE(restored("space-a"));
    ASSERT_TRUE(homvale::testing::lock_keychain());

    auto read = keychain_read("space-a");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind(), ErrorKind::Keychain);
    EXPECT_EQ(read.error().message(), kLocked);
    EXPECT_EQ(keychain_read_stored("space-a").error().message(), kLocked);
    // The item stays, and is not said gone.
    auto del = keychain_delete("space-a");
    ASSERT_FALSE(del.ok());
    EXPECT_EQ(del.error().message(), kLocked);
    EXPECT_EQ(item_count("space-a"), 1);
    auto write = keychain_write("space-b", "autre-jeton");
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(write.error().message(), kLocked);
    // An account that has no item is still only missing.
    auto none = keychain_read("space-none");
    ASSERT_TRUE(none.ok()) << none.error().message();
    EXPECT_FALSE(none->has_value());
    EXPECT_TRUE(keychain_delete("space-none").ok());

    EXPECT_TRUE(keychain_collection_present().ok());

    // At start both stay unconnected, each with its own line.
    EXPECT_FALSE(restored("space-a"));
    EXPECT_FALSE(restored("space-none"));
    const std::string text = log.text();
    EXPECT_NE(text.find("[homvale_desktop_lib::commands][ERROR] espace space-a non connecté : " + kLocked),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("aucun jeton dans le trousseau pour l'espace space-a"), std::string::npos) << text;
    EXPECT_NE(text.find("[homvale_desktop_lib::commands][INFO] aucun jeton dans le trousseau pour l'espace space-none"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("jeton-secret"), std::string::npos);
}

TEST(keychain_own, NoCollection) {
    if (!homvale::testing::in_own_keychain()) GTEST_SKIP() << "run by LockedOrCollectionlessKeychainIsToldApartFromAMissingToken";
    homvale::testing::TempDir dir;
    FileLog log(dir.path());
    ASSERT_TRUE(log.ok);
    auto write = keychain_write("space-a", "jeton-secret");
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(write.error().kind(), ErrorKind::Keychain);
    EXPECT_EQ(write.error().message(), kNoCollection);
    // Nothing is stored anywhere, so nothing is found: a missing token.
    auto read = keychain_read("space-a");
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_FALSE(read->has_value());
    EXPECT_TRUE(keychain_delete("space-a").ok());
    // But not a token known to be gone: no collection could hold it. The start says so.
    EXPECT_EQ(keychain_collection_present().error().message(), kNoCollection);
    EXPECT_FALSE(restored("space-a"));
    const std::string text = log.text();
    EXPECT_NE(text.find("[homvale_desktop_lib::commands][ERROR] espace space-a non connecté : " + kNoCollection),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("aucun jeton dans le trousseau"), std::string::npos) << text;
    EXPECT_EQ(text.find("jeton-secret"), std::string::npos);
}
