#include "shell/plugins/update_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "shell/plugins/log.hpp"

namespace homvale::shell::update {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxVersion = 64;
constexpr std::size_t kMaxRecord = 256;
constexpr std::string_view kDigestKey = "sha256 ";
constexpr std::string_view kMarkKey = "install ";

bool lower_hex(std::string_view s, std::size_t len) {
    return s.size() == len && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

// What a record of an earlier build says of its program: a copy put in place otherwise has
// another size or time.
std::string program_identity(const struct stat& st) {
    return fmt::format("program {} {}.{:09}", static_cast<std::uint64_t>(st.st_size),
                       static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec));
}

// Every install's record differs from the one before, even for the same version and program,
// so that a copy that started before it tells it from the one it found.
std::string install_mark() {
    std::random_device rd;
    std::string out;
    for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", static_cast<std::uint32_t>(rd()));
    return out;
}

bool set_aside_logged(int prefix_fd, const std::string& name, const fs::path& prefix) {
    auto aside = set_aside(prefix_fd, name);
    if (!aside) return false;
    log::warn(log::kShell, fmt::format("{} n'est pas un fichier ordinaire : mis de côté sous {}", (prefix / name).string(),
                                       (prefix / *aside).string()));
    return true;
}

// The record's text: none when absent; an error naming why it is not read.
struct RecordText {
    std::optional<std::string> text;
    std::optional<std::string> unreadable;
    struct stat st {};
};

RecordText read_record(int prefix_fd) {
    const std::string name(kVersionName);
    RecordText out;
    OwnedFd fd = open_regular(prefix_fd, name, out.st);
    if (!fd) {
        if (!stat_at(prefix_fd, name) && errno == ENOENT) return out;
        out.unreadable = "ce n'est pas un fichier ordinaire lisible";
        return out;
    }
    std::string text(kMaxRecord + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.unreadable = std::strerror(errno);
            return out;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    out.text = std::move(text);
    return out;
}

}  // namespace

bool plain_version(std::string_view v) {
    return !v.empty() && v.size() <= kMaxVersion && std::all_of(v.begin(), v.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+';
    });
}

struct Digest::State {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest() : state_(std::make_unique<State>()) { EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr); }

Digest::~Digest() = default;

void Digest::update(const char* data, std::size_t len) { EVP_DigestUpdate(state_->ctx, data, len); }

std::string Digest::hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(state_->ctx, md, &n);
    std::string out;
    for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
}

Result<std::string> file_digest(int dir, const std::string& name, const fs::path& shown) {
    struct stat st {};
    OwnedFd fd = open_regular(dir, name, st);
    if (!fd) return AppError::other(fmt::format("lecture de {} : ce n'est pas un fichier ordinaire lisible", shown.string()));
    Digest d;
    std::vector<char> buf(256 * 1024);
    for (;;) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_error("lecture", shown);
        if (n == 0) break;
        d.update(buf.data(), static_cast<std::size_t>(n));
    }
    return d.hex();
}

Result<std::string> program_digest(Folders& folders) {
    const std::string program(kProgramPath);
    int bin = folders.open(parent_of(program));
    if (bin < 0) return os_error("lecture", folders.path(program));
    return file_digest(bin, base_of(program), folders.path(program));
}

RecordAtStart RecordAtStart::read(const fs::path& prefix) {
    RecordAtStart out;
    if (auto prefix_fd = open_prefix(prefix)) out.text_ = read_record(prefix_fd->get()).text;
    return out;
}

Status record_version(Folders& folders, const std::string& version, const std::string& digest) {
    const int prefix_fd = folders.prefix_fd();
    const fs::path prefix = folders.path("");
    const std::string name(kVersionName), temp = name + std::string(kNewSuffix);
    if (!remove_at(prefix_fd, temp) && !(errno == EISDIR && set_aside_logged(prefix_fd, temp, prefix)))
        return os_error("écriture", prefix / temp);
    const std::string text = fmt::format("{}\n{}{}\n{}{}\n", version, kDigestKey, digest, kMarkKey, install_mark());
    HV_TRY(append_synced(prefix_fd, temp, text, true, prefix / temp));
    if (::renameat(prefix_fd, temp.c_str(), prefix_fd, name.c_str()) != 0) {
        const int err = errno;
        if (err != EISDIR || !set_aside_logged(prefix_fd, name, prefix) ||
            ::renameat(prefix_fd, temp.c_str(), prefix_fd, name.c_str()) != 0) {
            ::unlinkat(prefix_fd, temp.c_str(), 0);
            return os_error("écriture", prefix / name, err);
        }
    }
    return {};
}

// Which record is the floor. A program is named in the record by its content, which a touch, a
// copy without its times or a round trip through an archive keep. The record counts:
// - when the program in place has that content: an install put it there, the updater's or
//   scripts/install-user's, which writes its own record for the build it reinstalls;
// - when it was written during the running copy's run, whatever the program in place is: until
//   the restart the running version says nothing of it, and a program changed since the
//   install (stripped, say) cannot be told from an older one put back by hand. An older build
//   reinstalled with scripts/install-user writes its own record, which counts in its place.
// Otherwise the program was changed before the running copy started, and the running version,
// which is always a floor too, is the one of what was in place then.
std::optional<std::string> installed_version(const fs::path& prefix, const RecordAtStart* at_start) {
    const fs::path shown = prefix / std::string(kVersionName);
    auto prefix_fd = open_prefix(prefix);
    if (!prefix_fd) return std::nullopt;
    auto unreadable = [&](std::string_view why) {
        log::warn(log::kShell, fmt::format("version installée notée dans {} ignorée : {}", shown.string(), why));
        return std::nullopt;
    };
    RecordText record = read_record(prefix_fd->get());
    if (record.unreadable) return unreadable(*record.unreadable);
    if (!record.text) return std::nullopt;
    // The version, then what names the program.
    std::string text = *record.text;
    if (text.size() > kMaxRecord || text.empty() || text.back() != '\n') return unreadable("son contenu est illisible");
    text.pop_back();
    std::vector<std::string> lines;
    for (std::size_t pos = 0;;) {
        auto nl = text.find('\n', pos);
        lines.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    const std::string& version = lines[0];
    if (!plain_version(version)) return unreadable("son contenu est illisible");
    auto keyed = [&](std::size_t i, std::string_view key, std::size_t digits) {
        return lines[i].rfind(key, 0) == 0 && lower_hex(std::string_view(lines[i]).substr(key.size()), digits);
    };
    std::optional<std::string> digest, identity;
    if (lines.size() == 2 && lines[1].rfind("program ", 0) == 0) {
        identity = lines[1];
    } else if (lines.size() >= 2) {
        if (lines.size() > 3 || !keyed(1, kDigestKey, 64) || (lines.size() == 3 && !keyed(2, kMarkKey, 32)))
            return unreadable("son contenu est illisible");
        digest = lines[1].substr(kDigestKey.size());
    }
    if (at_start && !at_start->same(record.text)) return version;
    Folders folders(prefix_fd->get(), prefix);
    const int bin = folders.open(parent_of(std::string(kProgramPath)));
    auto program = bin < 0 ? std::nullopt : stat_at(bin, base_of(std::string(kProgramPath)));
    if (!program || !S_ISREG(program->st_mode)) return std::nullopt;
    bool same = false;
    if (digest) {
        auto now = program_digest(folders);
        same = now && *now == *digest;
    } else if (identity) {
        same = *identity == program_identity(*program);
    } else {
        // No identity: it still counts unless the program changed after it was written.
        const auto& c = program->st_ctim;
        const auto& m = record.st.st_mtim;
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
