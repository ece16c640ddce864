#pragma once
// The version record: what the last install into a prefix installed, so that no later install
// goes back below it, even before the program is restarted.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "shell/plugins/update_files.hpp"

namespace homvale::shell::update {

// Where an install's commit records the version it installed, in the prefix, with the content
// of the program it wrote and a mark of its own ("<version>\nsha256 <64 hex digits>\ninstall
// <32 hex digits>\n"; scripts/install-user writes the first two lines). A record of an earlier
// build names the program by its size and time ("program <size> <seconds>.<nanoseconds>") or
// not at all. A folder at this name or at its temporary one is set aside (set_aside).
inline constexpr std::string_view kVersionName = ".homvale-version";

// A version text as the installer writes it in its journal and record: at most 64 letters,
// digits, '.', '-' and '+'.
bool plain_version(std::string_view v);

// SHA-256 of what is fed to it.
class Digest {
public:
    Digest();
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    void update(const char* data, std::size_t len);
    // 64 lower-case hexadecimal digits; nothing more is fed after it.
    std::string hex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The SHA-256 of the regular file `name` in `dir` (a link or a FIFO is not opened), as
// Digest::hex gives it.
Result<std::string> file_digest(int dir, const std::string& name, const std::filesystem::path& shown);
// The same for the program in place in the prefix.
Result<std::string> program_digest(Folders& folders);

// The record as a copy of the program found it when it started: a record unlike it was written
// since, by an install during that copy's run (of this copy or of another one).
class RecordAtStart {
public:
    static RecordAtStart read(const std::filesystem::path& prefix);
    bool same(const std::optional<std::string>& text) const { return text == text_; }

private:
    std::optional<std::string> text_;  // none when there was none, or no readable one
};

// The version that the last install into `prefix` recorded, when it counts as the floor below
// which nothing installs (the rule is beside the code); none when there is no record, when it is
// not a regular file holding a plain version text, or when it does not count. All but the absent
// record are logged. `at_start` is the record as the running copy found it; without it only the
// program's content counts.
std::optional<std::string> installed_version(const std::filesystem::path& prefix,
                                             const RecordAtStart* at_start = nullptr);

// Writes the installed version, the content of the program written (`digest`) and a mark of
// this install in the prefix, whole or not at all. A folder at the record's name or at its
// temporary one is set aside; a file, a link or a FIFO there is replaced.
Status record_version(Folders& folders, const std::string& version, const std::string& digest);

}  // namespace homvale::shell::update
