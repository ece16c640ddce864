/*
 * Checks the log plugin's line format and its file handling. Stamps must be written in UTC
 * whatever TZ says. A log file that already holds 40,000 bytes is restarted when the log opens,
 * and a record that would carry the file past that size empties it first. The LogFile fixture
 * writes a filler file of a chosen size, then calls init with stdout off. TearDown calls shutdown
 * so each test starts from its own init; the log state is global, so the test outside the fixture
 * shuts the log down itself.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "shell/plugins/log.hpp"
#include "support/temp_dir.hpp"

namespace hlog = homvale::log;
namespace fs = std::filesystem;

namespace {

// Reads the whole file in binary mode so filler bytes and newlines come back exactly as written
// and sizes compare byte for byte.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class LogFile : public ::testing::Test {
protected:
    // Closes the global log after each fixture test; TearDown runs before the fixture's TempDir
    // member is destroyed, so the file is closed before its folder goes away.
    void TearDown() override { hlog::shutdown(); }

    fs::path file() const { return dir.path() / "homvale.log"; }

    // Writes existing_bytes filler 'x' bytes to homvale.log (nothing when zero) before init, so a
    // test can place the file below, at or near the size limit and see what opening it does.
    void start_with(std::size_t existing_bytes) {
        if (existing_bytes > 0) std::ofstream(file(), std::ios::binary) << std::string(existing_bytes, 'x');
        hlog::LogSettings s;
        s.to_stdout = false;
        s.directory = dir.path();
        ASSERT_TRUE(hlog::init(s).ok());
    }

    homvale::testing::TempDir dir;
};

}  // namespace

TEST(LogLine, FormatIsUtcWithZeroPaddedFields) {
    EXPECT_EQ(hlog::format_line(0, hlog::Level::Info, "homvale_desktop_lib::sync", "bonjour"),
              "[1970-01-01][00:00:00][homvale_desktop_lib::sync][INFO] bonjour");
    // Every field is zero-padded to two digits, so a seconds value of 5 is written as 05.
    EXPECT_EQ(hlog::format_line(1781420645, hlog::Level::Warn, "t", "m"), "[2026-06-14][07:04:05][t][WARN] m");
    // Another zone must not move the stamp.
    const char* old = std::getenv("TZ");
    // The old TZ is copied first, since the pointer getenv returned need not stay valid once the
    // environment changes.
    std::string saved = old ? old : "";
    // A zone far from UTC: if format_line used local time, the stamp for second 0 would move to
    // another hour and day.
    setenv("TZ", "Pacific/Kiritimati", 1);
    tzset();
    EXPECT_EQ(hlog::format_line(0, hlog::Level::Error, "t", "m"), "[1970-01-01][00:00:00][t][ERROR] m");
    // TZ is put back, or removed if it was unset. The check above is an EXPECT rather than an
    // ASSERT, so a failure still reaches this restore and later tests keep their zone.
    if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
}

TEST_F(LogFile, FileAtLimitIsRestartedAtOpen) {
    start_with(40000);
    // Exactly 40,000 existing bytes already counts as full: init empties the file instead of
    // appending to it.
    EXPECT_EQ(fs::file_size(file()), 0u);
}

TEST_F(LogFile, FileBelowLimitIsAppendedTo) {
    start_with(39999);
    // One byte less is kept as it is, so the test made at open is size >= 40,000.
    EXPECT_EQ(fs::file_size(file()), 39999u);
}

TEST_F(LogFile, RecordThatWouldPassTheLimitRotatesFirst) {
    start_with(39990);
    // "[....][....][t][INFO] " is 32 bytes, so this record with its newline passes 40,000.
    hlog::info("t", "m");
    // The record costs 39,990 + 34 bytes (the 32-byte prefix, 'm' and the newline) = 40,024, past
    // the limit. The filler is dropped before writing, and the file holds that single line.
    std::string content = slurp(file());
    EXPECT_EQ(content.find('x'), std::string::npos);
    EXPECT_NE(content.find("[t][INFO] m\n"), std::string::npos);
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1);
}

TEST_F(LogFile, OversizedRecordIsWrittenWholeThenRotatedBeforeTheNext) {
    start_with(0);
    std::string big(40100, 'y');
    // A 40,100-byte message going into an empty file is neither split nor refused. The size check
    // looks at what the file already holds, so the message lands whole and the file passes the
    // limit.
    hlog::info("t", big);
    EXPECT_GT(fs::file_size(file()), 40100u);
    // The file is now over the limit before this write, so this record rotates it and no part of
    // the big message survives.
    hlog::info("t", "next");
    std::string content = slurp(file());
    EXPECT_EQ(content.find('y'), std::string::npos);
    EXPECT_NE(content.find("next"), std::string::npos);
}

TEST_F(LogFile, DebugIsWrittenNowhere) {
    start_with(0);
    ::testing::internal::CaptureStdout();
    // Debug and trace records reach neither the captured stdout nor the file, and enabled reports
    // Debug as off.
    hlog::debug("homvale_desktop_lib::webdav", "corps de réponse");
    hlog::logf(hlog::Level::Trace, "t", "{}", "trace");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    EXPECT_EQ(fs::file_size(file()), 0u);
    EXPECT_FALSE(hlog::enabled(hlog::Level::Debug));
}

TEST(LogInit, MissingFolderIsCreatedAndAnUncreatableOneFails) {
    homvale::testing::TempDir dir;
    hlog::LogSettings s;
    s.to_stdout = false;
    // Two missing levels show that init creates the whole chain of folders, not only the last one.
    s.directory = dir.path() / "a" / "b";
    ASSERT_TRUE(hlog::init(s).ok());
    EXPECT_TRUE(fs::exists(dir.path() / "a" / "b" / "homvale.log"));
    // A regular file named file makes file/logs impossible to create, so the second init must
    // report failure.
    std::ofstream(dir.path() / "file") << "x";
    s.directory = dir.path() / "file" / "logs";
    EXPECT_FALSE(hlog::init(s).ok());
    // This test uses no fixture, so the log opened by the first init is shut down here.
    hlog::shutdown();
}
