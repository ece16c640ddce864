#include "shell/plugins/update_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "shell/plugins/log.hpp"

namespace homvale::shell::update {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxVersion = 64;

// What the record says of the program it was written for: a copy put in place otherwise (by
// hand, by a script) has another size or time, and the record no longer speaks for it.
std::string program_identity(const struct stat& st) {
    return fmt::format("program {} {}.{:09}", static_cast<std::uint64_t>(st.st_size),
                       static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec));
}

// Moves an object that is not the installer's file out of one of its names, under
// "<name>.rejected" and never over what is there.
bool set_aside(int prefix_fd, const std::string& name, const fs::path& prefix) {
    const std::string aside = name + ".rejected";
    if (::renameat2(prefix_fd, name.c_str(), prefix_fd, aside.c_str(), RENAME_NOREPLACE) != 0) return false;
    log::warn(log::kShell, fmt::format("{} n'est pas un fichier ordinaire : mis de côté sous {}", (prefix / name).string(),
                                       (prefix / aside).string()));
    return true;
}

}  // namespace

bool plain_version(std::string_view v) {
    return !v.empty() && v.size() <= kMaxVersion && std::all_of(v.begin(), v.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+';
    });
}

Status record_version(Folders& folders, const std::string& version) {
    const int prefix_fd = folders.prefix_fd();
    const fs::path prefix = folders.path("");
    const std::string name(kVersionName), temp = name + std::string(kNewSuffix);
    int bin = folders.open(parent_of(std::string(kProgramPath)));
    auto program = bin < 0 ? std::nullopt : stat_at(bin, base_of(std::string(kProgramPath)));
    if (!program || !S_ISREG(program->st_mode)) return os_error("lecture", prefix / std::string(kProgramPath));
    if (!remove_at(prefix_fd, temp) && !(errno == EISDIR && set_aside(prefix_fd, temp, prefix)))
        return os_error("écriture", prefix / temp);
    HV_TRY(append_synced(prefix_fd, temp, version + "\n" + program_identity(*program) + "\n", true, prefix / temp));
    if (::renameat(prefix_fd, temp.c_str(), prefix_fd, name.c_str()) != 0) {
        const int err = errno;
        if (err != EISDIR || !set_aside(prefix_fd, name, prefix) ||
            ::renameat(prefix_fd, temp.c_str(), prefix_fd, name.c_str()) != 0) {
            ::unlinkat(prefix_fd, temp.c_str(), 0);
            return os_error("écriture", prefix / name, err);
        }
    }
    return {};
}

std::optional<std::string> installed_version(const fs::path& prefix) {
    const std::string name(kVersionName);
    const fs::path shown = prefix / name;
    auto prefix_fd = open_prefix(prefix);
    if (!prefix_fd) return std::nullopt;
    auto unreadable = [&](std::string_view why) {
        log::warn(log::kShell, fmt::format("version installée notée dans {} ignorée : {}", shown.string(), why));
        return std::nullopt;
    };
    struct stat record {};
    OwnedFd fd = open_regular(prefix_fd->get(), name, record);
    if (!fd) {
        if (!stat_at(prefix_fd->get(), name) && errno == ENOENT) return std::nullopt;
        return unreadable("ce n'est pas un fichier ordinaire lisible");
    }
    // The version, then the program's identity; a record of an earlier build has the version alone.
    constexpr std::size_t kMaxRecord = 256;
    std::string text(kMaxRecord + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unreadable(std::strerror(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    if (text.size() > kMaxRecord || text.empty() || text.back() != '\n') return unreadable("son contenu est illisible");
    text.pop_back();
    const auto nl = text.find('\n');
    const std::string version = text.substr(0, nl);
    const std::string identity = nl == std::string::npos ? std::string() : text.substr(nl + 1);
    if (!plain_version(version) || identity.find('\n') != std::string::npos) return unreadable("son contenu est illisible");
    struct stat program {};
    if (::fstatat(prefix_fd->get(), std::string(kProgramPath).c_str(), &program, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    // Only for the program it was written for: after a copy put in place by hand, the
    // program is not the one the updater installed, and the record would hold back its updates.
    bool same = false;
    if (nl != std::string::npos) {
        same = identity == program_identity(program);
    } else {
        // No identity: it still counts unless the program changed after it was written.
        const auto& c = program.st_ctim;
        const auto& m = record.st_mtim;
        same = c.tv_sec < m.tv_sec || (c.tv_sec == m.tv_sec && c.tv_nsec <= m.tv_nsec);
    }
    if (!same) {
        log::info(log::kShell, fmt::format("version installée notée {} ignorée : {} n'est plus le programme pour lequel "
                                           "elle a été notée",
                                           version, (prefix / std::string(kProgramPath)).string()));
        return std::nullopt;
    }
    return version;
}

}  // namespace homvale::shell::update
