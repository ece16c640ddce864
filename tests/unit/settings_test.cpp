/*
 * Tests reading settings from JSON text in its object and positional-array forms, the defaults,
 * the writer's exact output against golden files, and loading and saving the file under a scoped
 * home folder. Loading falls back to defaults. Text that is valid UTF-8 but refused by the reader
 * also logs a WARN line, which the fixture's temporary log folder lets tests inspect. The first
 * save after such a refusal moves the refused file or folder aside under a ".illisible" name
 * before writing. A failed write leaves the former file whole with no temporary beside it.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include <sys/resource.h>
#include <unistd.h>

#include "config/settings.hpp"
#include "shell/plugins/log.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

using namespace homvale::config;
using homvale::testing::read_file;
using homvale::testing::write_file;
namespace fs = std::filesystem;

namespace {

// The smallest accepted object holds the three required keys; every other key may be absent.
const char* const kMinimal = R"({"webdavUrl":"https://d","appUrl":"https://a","deviceName":"pc"})";

// Reads an expected file from the tests' data folder, to be compared byte for byte.
std::string golden(const std::string& name) { return read_file(fs::path(HOMVALE_TESTS_DIR) / "data" / name); }

// A record with every field set and the characters the writer must escape or keep.
Settings full_record() {
    Settings s;
    s.webdav_url = "https://dav.example.test/remote.php";
    s.app_url = "https://app.example.test";
    s.username = "anaïs";
    // A quote and a backslash, which the writer must escape.
    s.org = "Famille \"Dupré\"\\Nord";
    s.sync_root = fs::path("/home/ana/Coffre é");
    s.sync_zone = "/Maison/Papiers";
    // Control characters, some with short JSON escapes (\t \b \f \n \r) and two without, so both
    // escape forms are exercised.
    s.device_name = "Poste\t\x01\x1f\b\f\n\r";
    s.forced_writable = {"/Maison/a/b"};
    s.forced_readonly = {};
    s.notifications = false;
    s.space_id = "sp-1";
    s.space_kind = SpaceKind::Family;
    s.org_id = "o-1";
    s.space_db = "state-sp-1.db";
    Space d;
    d.id = "sp-2";
    d.kind = SpaceKind::Business;
    d.username = "bob";
    d.webdav_url = "https://dav2.example.test";
    d.app_url = "https://app2.example.test";
    d.forced_readonly = {"/x", "/y"};
    d.db = "state-sp-2.db";
    // The second dormant space is built positionally with twelve members, the same count the
    // reader's array form of a Space requires.
    s.dormant = {d, Space{"sp-3", std::nullopt, std::nullopt, std::nullopt, "c", "w", "a", std::nullopt,
                          std::nullopt, {}, {}, "state.db"}};
    return s;
}

// Sets a variable, or removes it when given null, for the object's lifetime, and restores the
// former value or absence when destroyed. Only the name pointer is kept, so the name must outlive
// the object; string literals do.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvVar() {
        if (saved_) ::setenv(name_, saved_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// Logs go to a temporary folder with stdout off, so log_text sees exactly what loading wrote.
// ScopedHome places the settings file under a temporary home.
class settings_file : public ::testing::Test {
protected:
    void SetUp() override {
        homvale::log::LogSettings ls;
        ls.to_stdout = false;
        ls.directory = logs.path();
        ASSERT_TRUE(homvale::log::init(ls).ok());
    }
    void TearDown() override { homvale::log::shutdown(); }

    fs::path file() const { return home.home() / ".config" / "com.homvale.desktop" / "settings.json"; }
    // The kept-aside copy of a refused file is the settings path with ".illisible" appended.
    fs::path refused() const { return fs::path(file().string() + ".illisible"); }
    std::string log_text() const {
        auto p = logs.path() / "homvale.log";
        // Nothing logged means no log file, which reads as an empty string.
        return fs::exists(p) ? read_file(p) : "";
    }
    std::vector<fs::path> folder_entries() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(file().parent_path())) out.push_back(e.path().filename());
        // Sorted so comparisons do not depend on the directory's iteration order.
        std::sort(out.begin(), out.end());
        return out;
    }

    homvale::testing::ScopedHome home;
    homvale::testing::TempDir logs;
    homvale::testing::TestApp app;
};

}  // namespace

TEST(settings_read, AbsentKeysTakeTheirDefaults) {
    // Whitespace before and after the object is accepted.
    auto r = read_settings(std::string(" \t\r\n") + kMinimal + "\n ");
    ASSERT_TRUE(r.settings) << r.fault;
    const Settings& s = *r.settings;
    EXPECT_EQ(s.webdav_url, "https://d");
    EXPECT_EQ(s.device_name, "pc");
    EXPECT_TRUE(s.notifications);
    EXPECT_FALSE(s.username || s.org || s.sync_root || s.sync_zone || s.space_id || s.space_kind || s.org_id ||
                 s.space_db);
    EXPECT_TRUE(s.forced_writable.empty() && s.forced_readonly.empty() && s.dormant.empty());
    // With no space_db set, the database name falls back to "state.db".
    EXPECT_EQ(space_db_name(s), "state.db");
}

TEST(settings_read, SavedRecordReadsBackEqualAndUnknownKeysAreSkipped) {
    Settings s = full_record();
    auto text = settings_to_json(s);
    ASSERT_TRUE(text.ok());
    auto r = read_settings(*text);
    ASSERT_TRUE(r.settings) << r.fault;
    EXPECT_EQ(*r.settings, s);

    // Unknown keys are skipped at any depth, including inside a dormant entry. A null for the
    // optional syncZone reads as absent.
    auto extra = read_settings(
        R"({"zz":{"a":[1,2.5e-3,{"b":null}]},"webdavUrl":"w","appUrl":"a","deviceName":"d","syncZone":null,)"
        R"("dormant":[{"id":"i","username":"u","webdavUrl":"w","appUrl":"a","db":"x.db","more":true}]})");
    ASSERT_TRUE(extra.settings) << extra.fault;
    EXPECT_FALSE(extra.settings->sync_zone);
    ASSERT_EQ(extra.settings->dormant.size(), 1u);
    EXPECT_EQ(extra.settings->dormant[0].db, "x.db");
}

TEST(settings_read, ArrayFormInKeyOrder) {
    // The array form takes values by key position. Seven elements are the minimum, and the missing
    // trailing ones take their defaults, so notifications stays true.
    auto seven = read_settings(R"(["w","a",null,null,"/r",null,"dev"])");
    ASSERT_TRUE(seven.settings) << seven.fault;
    EXPECT_EQ(seven.settings->sync_root, fs::path("/r"));
    EXPECT_TRUE(seven.settings->notifications);

    auto full = read_settings(
        R"(["w","a","u",null,null,null,"dev",[],["/x"],false,"s","business",null,"d.db",)"
        R"([["i","family",null,null,"u","w","a",null,null,[],[],"db"]]])");
    ASSERT_TRUE(full.settings) << full.fault;
    EXPECT_FALSE(full.settings->notifications);
    EXPECT_EQ(full.settings->space_kind, SpaceKind::Business);
    ASSERT_EQ(full.settings->dormant.size(), 1u);
    EXPECT_EQ(full.settings->dormant[0].kind, SpaceKind::Family);
}

// Each fault carries a 1-based line and a column. Empty input ends at column 0, and a byte-order
// mark is refused at column 1. Keys are case-sensitive in values, so "Family" is refused.
// Duplicate keys, trailing commas, comments and leading zeros are all refused. Deep nesting stops
// at column 129, well before the 200th bracket.
TEST(settings_read, RefusalsNameTheFaultWithItsPosition) {
    const std::string m = R"("webdavUrl":"w","appUrl":"a","deviceName":"d")";
    struct Case {
        std::string text;
        std::string fault;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"\xEF\xBB\xBF" + std::string(kMinimal), "expected value at line 1 column 1"},
        {R"({"appUrl":"a","deviceName":"d"})", "missing field `webdavUrl` at line 1 column 31"},
        {R"({"webdavUrl":"w","deviceName":"d"})", "missing field `appUrl` at line 1 column 34"},
        {R"({"deviceName":"d","webdavUrl":"w"})", "missing field `appUrl` at line 1 column 34"},
        {R"({"webdavUrl":"w","appUrl":"a"})", "missing field `deviceName` at line 1 column 30"},
        {"{" + m + R"(,"org":"x","org":"y"})", "duplicate field `org` at line 1 column 63"},
        {"{" + m + R"(,"notifications":null})", "invalid type: null, expected a boolean at line 1 column 67"},
        {"{" + m + R"(,"forcedWritable":null})", "invalid type: null, expected a sequence at line 1 column 68"},
        {"{" + m + R"(,"forcedWritable":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 70"},
        {"{" + m + R"(,"dormant":null})", "invalid type: null, expected a sequence at line 1 column 61"},
        {"{" + m + R"(,"dormant":[5]})", "invalid type: integer `5`, expected struct Space at line 1 column 59"},
        {"{" + m + R"(,"spaceKind":"Family"})",
         "unknown variant `Family`, expected `business` or `family` at line 1 column 67"},
        {"{" + m + R"(,"spaceKind":true})", "invalid type: boolean `true`, expected enum SpaceKind at line 1 column 63"},
        {R"({"webdavUrl":null,"appUrl":"a","deviceName":"d"})", "invalid type: null, expected a string at line 1 column 17"},
        {R"({"webdavUrl":"w","appUrl":"a","deviceName":{}})", "invalid type: map, expected a string at line 1 column 45"},
        {"{" + m + R"(,"dormant":[{"id":"i","username":"u","webdavUrl":"w","appUrl":"a"}]})",
         "missing field `db` at line 1 column 112"},
        {"{" + m + R"(,"dormant":[{"id":"i","id":"j"}]})", "duplicate field `id` at line 1 column 73"},
        {std::string(kMinimal) + " x", "trailing characters at line 1 column 66"},
        {std::string(kMinimal) + "{}", "trailing characters at line 1 column 65"},
        {"{" + m + ",}", "trailing comma at line 1 column 48"},
        {"{" + m + R"(,"forcedReadonly":["a",]})", "trailing comma at line 1 column 70"},
        {"{" + m + "/* c */}", "expected `,` or `}` at line 1 column 47"},
        {"{" + m + R"(,"x":01})", "invalid number at line 1 column 53"},
        {"{" + m + R"(,"x":"a)" + "\x01" + R"("})", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 54"},
        {"{" + m + R"(,"x":"\uDC00"})", "lone trailing surrogate in hex escape at line 1 column 58"},
        {"{" + m + R"(,"x":"\q"})", "invalid escape at line 1 column 54"},
        {"{" + m, "EOF while parsing an object at line 1 column 46"},
        {"[\"w\",\"a\",null,null,null,null]", "invalid length 6, expected struct Settings with 7 to 15 elements at line 1 column 29"},
        {R"(["w","a",null,null,null,null,"d",[],[],true,null,null,null,null,[],1])",
         "invalid length 16, expected struct Settings with at most 15 elements at line 1 column 67"},
        {"{" + m + R"(,"dormant":[["i",null,null,null,"u","w","a",null,null,[],[]]]})",
         "invalid length 11, expected struct Space with 12 elements at line 1 column 106"},
        {"null", "invalid type: null, expected struct Settings at line 1 column 4"},
        {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded at line 1 column 129"},
    };
    for (const auto& c : cases) {
        // Attaches the input text to any failure in this iteration.
        SCOPED_TRACE(c.text);
        auto r = read_settings(c.text);
        EXPECT_FALSE(r.settings);
        EXPECT_EQ(r.fault, c.fault);
    }
}

// Tries COMPUTERNAME, then HOSTNAME, then NAME. A value is skipped when unset, empty, only
// whitespace (Unicode spaces included) or not UTF-8. A usable value is kept with its spaces (" mac
// "), and "Poste de travail" is used when none is usable.
TEST(settings_defaults, DeviceNameFromTheFirstUsableVariable) {
    struct Case {
        const char* computername;
        const char* hostname;
        const char* name;
        std::string expected;
    };
    const Case cases[] = {
        {"BUREAU", "h", "n", "BUREAU"},
        {nullptr, "   ", " mac ", " mac "},
        {"", "\t\n", "\xE3\x80\x80\xC2\xA0", "Poste de travail"},  // ideographic and no-break spaces
        {"\xFF\xFE", nullptr, "n", "n"},                            // not Unicode text
        {nullptr, nullptr, nullptr, "Poste de travail"},
    };
    for (const auto& c : cases) {
        // The three EnvVar objects restore the variables at the end of each iteration, so cases do
        // not leak into one another.
        EnvVar a("COMPUTERNAME", c.computername), b("HOSTNAME", c.hostname), n("NAME", c.name);
        EXPECT_EQ(settings_default().device_name, c.expected);
    }
    Settings d = settings_default();
    EXPECT_EQ(d.webdav_url, kDefaultWebdavUrl);
    EXPECT_EQ(d.app_url, kDefaultAppUrl);
    EXPECT_TRUE(d.notifications);
}

TEST(settings_write, GoldenLayout) {
    auto text = settings_to_json(full_record());
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, golden("settings_full.json"));

    // The device name is pinned to "pc" with the other variables removed, so the default record
    // matches its golden file on any machine.
    EnvVar a("COMPUTERNAME", "pc"), b("HOSTNAME", nullptr), n("NAME", nullptr);
    auto empty = settings_to_json(settings_default());
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, golden("settings_default.json"));
}

// A non-UTF-8 path fails serialization with the same message whether it sits at top level or
// inside a dormant space.
TEST(settings_write, PathThatIsNotUtf8IsRefusedAnywhere) {
    Settings top = full_record();
    top.sync_root = fs::path("/home/\xFF");
    Settings inner = full_record();
    inner.dormant[1].sync_root = fs::path("/x/\xC3");
    for (const Settings& s : {top, inner}) {
        auto r = settings_to_json(s);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "sérialisation des réglages : path contains invalid UTF-8 characters");
    }
}

// Loading a missing file gives defaults without creating the folder or logging anything. The first
// save then creates the folder and writes exactly settings_to_json's text.
TEST_F(settings_file, MissingFileGivesDefaultsSilentlyAndCreatesNothing) {
    EnvVar a("COMPUTERNAME", "pc");
    Settings s = load_settings(app);
    EXPECT_EQ(s.device_name, "pc");
    EXPECT_FALSE(fs::exists(file().parent_path()));
    EXPECT_EQ(log_text(), "");

    ASSERT_TRUE(save_settings(app, s).ok());
    EXPECT_EQ(read_file(file()), *settings_to_json(s));
    EXPECT_EQ(load_settings(app), s);
}

// Invalid UTF-8 gives defaults with no log line. Valid text refused by the reader logs one WARN
// line naming the fault.
TEST_F(settings_file, NotUtf8IsSilentButRefusedKeepsAWarnLine) {
    write_file(file(), "{\"webdavUrl\":\"\xFF\"}");
    EXPECT_EQ(load_settings(app), settings_default());
    EXPECT_EQ(log_text(), "");

    write_file(file(), R"({"webdavUrl":"w"})");
    EXPECT_EQ(load_settings(app), settings_default());
    EXPECT_NE(log_text().find("[homvale_desktop_lib::config][WARN] settings.json illisible (missing field "
                              "`appUrl` at line 1 column 17) — réinitialisation\n"),
              std::string::npos)
        << log_text();
    EXPECT_EQ(read_file(file()), R"({"webdavUrl":"w"})");  // reading writes nothing back
}

// The first save after a refused load moves the refused contents to the ".illisible" name,
// replacing the older copy there.
TEST_F(settings_file, FirstSaveAfterARefusalKeepsTheRefusedFile) {
    const std::string bad = R"({"webdavUrl":"w","appUrl":"a","deviceName":"d","dormant":[{"id":"x"}]})";
    write_file(file(), bad);
    write_file(refused(), "older");
    Settings s = load_settings(app);
    s.device_name = "neuf";
    ASSERT_TRUE(save_settings(app, s).ok());
    EXPECT_EQ(read_file(refused()), bad);
    EXPECT_EQ(read_file(file()), *settings_to_json(s));

    // Later saves leave the kept copy alone.
    s.device_name = "encore";
    ASSERT_TRUE(save_settings(app, s).ok());
    EXPECT_EQ(read_file(refused()), bad);
    EXPECT_EQ(folder_entries(), (std::vector<fs::path>{"settings.json", "settings.json.illisible"}));
}

// Root ignores permission bits, so the unreadable-file part runs only for other users.
TEST_F(settings_file, FileThatCannotBeReadIsKeptAsideOrLeftInPlace) {
    const std::string held = std::string(kMinimal);
    Settings s = settings_default();
    s.device_name = "neuf";

    // Mode 000 (only a user other than root cannot read it).
    if (::geteuid() != 0) {
        write_file(file(), held);
        fs::permissions(file(), fs::perms::none);
        EXPECT_EQ(load_settings(app), settings_default());
        ASSERT_TRUE(save_settings(app, s).ok());
        // Read permission is restored so the kept copy can be checked.
        fs::permissions(refused(), fs::perms::owner_read);
        EXPECT_EQ(read_file(refused()), held);
        EXPECT_EQ(read_file(file()), *settings_to_json(s));
        fs::remove(refused());
    }

    // A folder in the file's place.
    fs::remove(file());
    write_file(file() / "inside", held);
    EXPECT_EQ(load_settings(app), settings_default());
    ASSERT_TRUE(save_settings(app, s).ok());
    // A folder at the settings path is moved aside whole, with its contents.
    EXPECT_EQ(read_file(refused() / "inside"), held);
    EXPECT_EQ(read_file(file()), *settings_to_json(s));

    // No room for the copy: the save fails and replaces nothing.
    fs::remove_all(refused());
    fs::remove(file());
    write_file(file() / "inside", held);
    // A non-empty folder at the ".illisible" name blocks the move. The save fails with the
    // "écriture de <copy path> : " prefix and leaves the original in place.
    write_file(refused() / "occupied", "x");
    EXPECT_EQ(load_settings(app), settings_default());
    auto st = save_settings(app, s);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message().rfind("écriture de " + refused().string() + " : ", 0), 0u) << st.error().message();
    EXPECT_EQ(read_file(file() / "inside"), held);
    EXPECT_EQ(folder_entries(), (std::vector<fs::path>{"settings.json", "settings.json.illisible"}));
}

// The first save gives a known file to compare against after each failure.
TEST_F(settings_file, FailedWritesLeaveTheFormerFileWhole) {
    Settings s = settings_default();
    ASSERT_TRUE(save_settings(app, s).ok());
    const std::string before = read_file(file());

    // A full disk, as the kernel reports it to a writer that passes the size limit.
    Settings big = s;
    // About 100 KB of paths (2000 × 50 bytes), far beyond the 4096-byte limit set below.
    big.forced_writable.assign(2000, std::string(50, 'z'));
    // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with EFBIG ("File too large") instead
    // of ending the process.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto st = save_settings(app, big);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "écriture de " + file().string() + " : File too large");
    EXPECT_EQ(read_file(file()), before);
    EXPECT_EQ(folder_entries(), std::vector<fs::path>{"settings.json"});  // no temporary left

    // The settings path taken by a folder.
    fs::remove(file());
    // A folder at the settings path, which this save cannot replace.
    fs::create_directory(file());
    st = save_settings(app, s);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "écriture de " + file().string() + " : Is a directory");
    EXPECT_EQ(folder_entries(), std::vector<fs::path>{"settings.json"});
}

// A plain file where the settings folder belongs makes folder creation fail, reported with the
// "création de <folder> : " prefix.
TEST_F(settings_file, FolderThatCannotBeMadeIsReported) {
    fs::create_directories(home.home() / ".config");
    write_file(home.home() / ".config" / "com.homvale.desktop", "a file in the way");
    auto st = save_settings(app, settings_default());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message().rfind("création de " + file().parent_path().string() + " : ", 0), 0u)
        << st.error().message();
}
