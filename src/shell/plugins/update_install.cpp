#include "shell/plugins/update_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

namespace homvale::shell::update {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 512;
constexpr const char* kDpkgList = "/var/lib/dpkg/info/homvale-desktop.list";

AppError bad_archive(std::string_view why) {
    return AppError::other(fmt::format("archive de mise à jour illisible : {}", why));
}

std::optional<std::uint64_t> octal(std::string_view field) {
    std::uint64_t v = 0;
    bool any = false;
    for (char c : field) {
        if (c == '\0' || c == ' ') {
            if (any) break;
            continue;
        }
        if (c < '0' || c > '7') return std::nullopt;
        v = v * 8 + static_cast<std::uint64_t>(c - '0');
        any = true;
    }
    if (!any) return std::nullopt;
    return v;
}

std::string_view cstr(std::string_view field) { return field.substr(0, field.find('\0')); }

bool safe_relative(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    while (!path.empty()) {
        auto slash = path.find('/');
        auto seg = path.substr(0, slash);
        if (seg.empty() || seg == "." || seg == "..") return false;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return true;
}

Status os_error(std::string_view what, const fs::path& p) {
    return AppError::other(fmt::format("{} de {} : {}", what, p.string(), std::strerror(errno)));
}

Status write_synced(const fs::path& target, const std::string& content, unsigned mode) {
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode & 0755);
    if (fd < 0) return os_error("écriture", target);
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = errno;
            ::close(fd);
            errno = err;
            return os_error("écriture", target);
        }
        done += static_cast<std::size_t>(n);
    }
    // The mode asked for, whatever the umask.
    if (::fchmod(fd, mode & 0755) != 0 || ::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return os_error("écriture", target);
    }
    ::close(fd);
    return {};
}

void sync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// No folder on the way from the prefix to the target may be a link that leads elsewhere.
Status plain_folders(const fs::path& prefix, const fs::path& rel) {
    fs::path at = prefix;
    for (auto it = rel.begin(); it != rel.end(); ++it) {
        at /= *it;
        std::error_code ec;
        auto st = fs::symlink_status(at, ec);
        if (ec) break;  // absent from here on
        if (fs::is_symlink(st)) return AppError::other(fmt::format("mise à jour refusée : {} est un lien", at.string()));
    }
    return {};
}

}  // namespace

Result<std::vector<ArchiveEntry>> read_archive(std::string_view bytes) {
    std::vector<ArchiveEntry> out;
    std::size_t pos = 0;
    for (;;) {
        if (pos + kBlock > bytes.size()) return bad_archive("fin inattendue");
        std::string_view h = bytes.substr(pos, kBlock);
        if (h.find_first_not_of('\0') == std::string_view::npos) break;  // end-of-archive block
        unsigned sum = 0;
        for (std::size_t i = 0; i < kBlock; ++i)
            sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
        auto stored = octal(h.substr(148, 8));
        if (!stored || *stored != sum) return bad_archive("somme de contrôle d'en-tête fausse");
        if (h.substr(257, 5) != "ustar") return bad_archive("format inconnu");
        auto size = octal(h.substr(124, 12));
        auto mode = octal(h.substr(100, 8));
        if (!size || !mode) return bad_archive("en-tête illisible");
        std::string name(cstr(h.substr(0, 100)));
        std::string prefix(cstr(h.substr(345, 155)));
        if (!prefix.empty()) name = prefix + "/" + name;
        char type = h[156];
        ArchiveEntry e;
        e.directory = type == '5';
        if (type != '0' && type != '\0' && type != '5')
            return bad_archive(fmt::format("type de membre non pris en charge pour {}", name));
        while (!name.empty() && name.back() == '/') name.pop_back();
        if (name.rfind("./", 0) == 0) name.erase(0, 2);
        if (!safe_relative(name)) return bad_archive(fmt::format("chemin refusé {}", name));
        e.path = std::move(name);
        e.mode = static_cast<unsigned>(*mode) & 0777;
        pos += kBlock;
        if (!e.directory) {
            if (*size > bytes.size() - pos) return bad_archive("fin inattendue");
            e.content = std::string(bytes.substr(pos, static_cast<std::size_t>(*size)));
            pos += static_cast<std::size_t>((*size + kBlock - 1) / kBlock * kBlock);
        }
        out.push_back(std::move(e));
    }
    return out;
}

Result<fs::path> user_install_prefix(const fs::path& program) {
    std::error_code ec;
    fs::path exe = fs::canonical(program, ec);
    if (ec) return AppError::other(std::string(kSystemInstall));
    fs::path bin = exe.parent_path();
    struct stat st {};
    bool ok = bin.filename() == "bin" && exe.filename() == kProgramName && ::stat(exe.c_str(), &st) == 0 &&
              st.st_uid == ::geteuid() && ::access(exe.c_str(), W_OK) == 0 && ::access(bin.c_str(), W_OK) == 0;
    if (ok) {
        // A copy that a system package put there is the package manager's to replace.
        std::ifstream list(kDpkgList);
        for (std::string line; ok && std::getline(list, line);)
            if (line == exe.string()) ok = false;
    }
    if (!ok) return AppError::other(std::string(kSystemInstall));
    return bin.parent_path();
}

Status install_archive(const fs::path& prefix, std::string_view archive) {
    auto entries = read_archive(archive);
    if (!entries) return std::move(entries).error();
    bool has_program = false;
    for (const auto& e : *entries) {
        if (e.path != "bin" && e.path != "share" && e.path.rfind("bin/", 0) != 0 && e.path.rfind("share/", 0) != 0)
            return bad_archive(fmt::format("chemin refusé {}", e.path));
        if (!e.directory && e.path == std::string("bin/") + std::string(kProgramName)) has_program = true;
    }
    if (!has_program) return bad_archive("le programme n'y est pas");

    // Everything is written beside its target first.
    std::vector<std::pair<fs::path, fs::path>> renames;
    auto drop_written = [&] {
        for (auto& [tmp, target] : renames) ::unlink(tmp.c_str());
    };
    for (const auto& e : *entries) {
        fs::path rel(e.path);
        if (auto st = plain_folders(prefix, rel); !st) {
            drop_written();
            return st;
        }
        fs::path target = prefix / rel;
        std::error_code ec;
        if (e.directory) {
            fs::create_directories(target, ec);
            if (ec) {
                drop_written();
                return AppError::other(fmt::format("création de {} : {}", target.string(), ec.message()));
            }
            continue;
        }
        fs::create_directories(target.parent_path(), ec);
        if (ec) {
            drop_written();
            return AppError::other(fmt::format("création de {} : {}", target.parent_path().string(), ec.message()));
        }
        fs::path tmp = target;
        tmp += ".homvale-new";
        if (auto st = write_synced(tmp, e.content, e.mode); !st) {
            ::unlink(tmp.c_str());
            drop_written();
            return st;
        }
        renames.emplace_back(tmp, target);
    }
    for (auto& [tmp, target] : renames) {
        if (::rename(tmp.c_str(), target.c_str()) != 0) {
            auto st = os_error("remplacement", target);
            drop_written();
            return st;
        }
        sync_dir(target.parent_path());
    }
    return {};
}

}  // namespace homvale::shell::update
