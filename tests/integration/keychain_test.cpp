// Against the real keychain daemon of the test session.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <libsecret/secret.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "keychain/keychain.hpp"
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
    const std::string prefix = "Trousseau système inaccessible : Couldn't access platform secure storage: ";
    auto read = keychain_read("space-x");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind(), ErrorKind::Keychain);
    EXPECT_EQ(read.error().message().rfind(prefix, 0), 0u) << read.error().message();
    auto write = keychain_write("space-x", "jeton-secret");
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(write.error().message().rfind(prefix, 0), 0u) << write.error().message();
    EXPECT_EQ(write.error().message().find("jeton-secret"), std::string::npos);
    auto del = keychain_delete("space-x");
    ASSERT_FALSE(del.ok());
    EXPECT_EQ(del.error().message().rfind(prefix, 0), 0u) << del.error().message();
    std::printf("%s\n", read.error().message().c_str());
}
