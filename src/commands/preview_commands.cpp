/*
 * Brings a remote file onto local disk to preview it, open it or save it. Preview and open first
 * try local_copy_of, which maps the remote path into the sync folder without following links.
 * Otherwise fetch_to_cache streams the file into a private cache file through fetch_into. Download
 * uses download_copy instead: it writes an unnamed or hidden temporary file in the target folder,
 * then gives it the first free numbered name without replacing anything. Text previews are read
 * back through read_text_prefix, which stops at a character limit and rejects non-UTF-8; images
 * and PDFs are granted to the asset access and answered by their path.
 */
#include "commands/preview_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"
#include "config/settings.hpp"
#include "sync/paths.hpp"
#include "webdav/client.hpp"

namespace homvale::commands {

namespace fs = std::filesystem;

namespace {

// Appended twice to the hidden names of copy temporaries.
constexpr std::string_view kPartSuffix = ".homvale-part";
// How many "nom (n).ext" names a download tries before it gives up.
constexpr unsigned kMaxNumberedNames = 10'000;

// Example: what "écriture de" and the path /x/y give "écriture de /x/y : " followed by the
// system's text for err.
AppError os_error(std::string_view what, const fs::path& path, int err) {
    return AppError::other(fmt::format("{} {} : {}", what, path.string(), errno_text(err)));
}

// One step of a UTF-8 check: 1 when a scalar value ends with this byte, 0 when it needs more,
// -1 when the bytes are not UTF-8 (overlong forms, surrogates and values above U+10FFFF too).
class Utf8Step {
public:
    // Each lead byte sets how many continuation bytes follow and narrows the range of the first of
    // them. E0 needs A0..BF, which excludes overlong forms. ED needs 80..9F, which excludes
    // surrogates. F0 needs 90..BF, and F4 needs 80..8F, which excludes values above U+10FFFF.
    // Later bytes are allowed 80..BF again. Example: E2 82 AC returns 0, 0, 1.
    int feed(unsigned char c) {
        if (need_ == 0) {
            lo_ = 0x80;
            hi_ = 0xBF;
            if (c < 0x80) return 1;
            if (c >= 0xC2 && c <= 0xDF) need_ = 1;
            else if (c == 0xE0) need_ = 2, lo_ = 0xA0;
            else if (c == 0xED) need_ = 2, hi_ = 0x9F;
            else if (c >= 0xE1 && c <= 0xEF) need_ = 2;
            else if (c == 0xF0) need_ = 3, lo_ = 0x90;
            else if (c >= 0xF1 && c <= 0xF3) need_ = 3;
            else if (c == 0xF4) need_ = 3, hi_ = 0x8F;
            else return -1;
            return 0;
        }
        // A byte outside the allowed range ends the check. This also covers a new lead byte or
        // ASCII arriving where a continuation byte was needed.
        if (c < lo_ || c > hi_) return -1;
        lo_ = 0x80;
        hi_ = 0xBF;
        return --need_ == 0 ? 1 : 0;
    }
    // Used at end of file: a sequence cut short there makes the text unsupported.
    bool inside() const { return need_ != 0; }

private:
    int need_ = 0;
    unsigned char lo_ = 0x80, hi_ = 0xBF;
};

// Two draws from std::random_device, each written as at least 8 hex digits.
std::string random_hex() {
    std::random_device rd;
    return fmt::format("{:08x}{:08x}", rd(), rd());
}

// Streams the drive's file into `fd`; the stated length must match what arrived.
Status fetch_into(const webdav::WebDavClient& client, std::string_view remote, int fd, const fs::path& shown) {
    // total is set by the head callback. When the server states no length, no length check is
    // made. Each chunk is written in a loop because write may accept fewer bytes than asked.
    std::optional<std::uint64_t> total;
    std::uint64_t written = 0;
    auto got = webdav::webdav_get(
        client, remote,
        [&](std::string_view chunk) -> Status {
            while (!chunk.empty()) {
                ssize_t n = ::write(fd, chunk.data(), chunk.size());
                if (n < 0) {
                    // An interrupted write retries the rest of the same chunk.
                    if (errno == EINTR) continue;
                    return os_error("écriture de", shown, errno);
                }
                chunk.remove_prefix(static_cast<std::size_t>(n));
                written += static_cast<std::uint64_t>(n);
            }
            return {};
        },
        [&](const http::ResponseHead& head) { total = head.content_length; });
    if (!got) return std::move(got).error();
    // Example: 1,000 bytes stated and 600 written give a network error that reports 600 bytes
    // received out of 1,000.
    if (total && written != *total)
        return AppError::network(fmt::format("réponse incomplète pour {} : {} octets reçus sur {}", remote, written, *total));
    return {};
}

// Creates `dir` (and its parents); "création de {} : {}" on failure.
Status make_folder(const fs::path& dir) {
    // The error_code overload reports failure instead of throwing. A folder that already exists is
    // not an error.
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return AppError::other(fmt::format("création de {} : {}", dir.string(), ec.message()));
    return {};
}

// The descriptor stays open so the text preview can read the same file without opening it again.
struct Fetched {
    fs::path path;
    UniqueFd fd;  // open for reading and writing
};

// Fetches `remote` into "apercu/<name>" of the cache folder: written privately (0600) under a
// temporary name, then put in place, so that a failed fetch never leaves a half file behind.
Result<Fetched> fetch_to_cache(shell::AppHandle& app, const webdav::WebDavClient& client, std::string_view remote,
                               std::string_view name) {
    // The steps run in order: cache folder, private subfolder, exclusive temporary file, exact
    // mode, fetch, then rename. Every failure after the temporary file exists removes it.
    auto cache = app.app_dir(shell::BaseDir::Cache);
    if (!cache) return AppError::other("dossier de cache introuvable : aucun dossier personnel (HOME) connu");
    HV_TRY(make_folder(*cache));
    const fs::path folder = *cache / kCacheFolder;
    // The subfolder is created with mode 0700. EEXIST is accepted here, and the O_NOFOLLOW open
    // below then refuses a link standing in its place.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return os_error("création de", folder, errno);
    // A link in the place of the folder is not followed out of the cache.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return os_error("création de", folder, errno);

    const fs::path target = folder / std::string(name);
    // The temporary name lives in the same folder, so renameat stays within one file system.
    const std::string temp = ".apercu-" + random_hex() + ".part";
    // O_EXCL refuses a name that already exists, so another file is never written into.
    UniqueFd out(::openat(dir.get(), temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return os_error("écriture de", target, errno);
    auto drop = [&] { ::unlinkat(dir.get(), temp.c_str(), 0); };
    // The mode is exact whatever the umask: readable by the user alone, never executable.
    if (::fchmod(out.get(), 0600) != 0) {
        const int err = errno;
        drop();
        return os_error("écriture de", target, err);
    }
    if (auto got = fetch_into(client, remote, out.get(), target); !got) {
        drop();
        return std::move(got).error();
    }
    // renameat replaces an earlier cached file of the same name. The open descriptor follows the
    // file to its new name.
    if (::renameat(dir.get(), temp.c_str(), dir.get(), std::string(name).c_str()) != 0) {
        const int err = errno;
        drop();
        return os_error("écriture de", target, err);
    }
    return Fetched{target, std::move(out)};
}

// The file a saved copy is written to before it gets its name: unnamed (O_TMPFILE) where the file
// system has them, so that nobody (the sync pass above all, when the folder is the sync folder)
// can see, take or sweep it meanwhile; else a hidden name the pass ignores and never sweeps: a
// partial name of a name that is itself ignored.
struct CopyTemp {
    // Owns the temporary file; name is empty when the file was opened with O_TMPFILE.
    UniqueFd fd;
    std::string name;  // empty: unnamed
};

// O_TMPFILE failing with EOPNOTSUPP, EISDIR or EINVAL means it is unsupported here, and the code
// falls back to named files; any other error fails. Up to 100 random names are tried, retrying
// only on EEXIST.
Result<CopyTemp> open_copy_temp(int dir, const fs::path& shown, bool unnamed) {
    CopyTemp t;
    if (unnamed) {
        t.fd = UniqueFd(::openat(dir, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666));
        if (t.fd.valid()) return t;
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return os_error("écriture de", shown, errno);
    }
    for (int tries = 0; tries < 100; ++tries) {
        // The name is a dot, the random hex, then the part suffix twice.
        t.name = fmt::format(".{}{}{}", random_hex(), kPartSuffix, kPartSuffix);
        t.fd = UniqueFd(::openat(dir, t.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (t.fd.valid()) return t;
        if (errno != EEXIST) break;
    }
    // When all 100 names were taken, errno is still EEXIST; otherwise it is the error of the last
    // open.
    return os_error("écriture de", shown, errno);
}

// Gives the temporary file the name `name` in `dir` unless `name` exists; false with errno
// EEXIST when it does.
bool place_without_replacing(int dir, const CopyTemp& temp, const std::string& name) {
    if (temp.name.empty()) {
        // A link never replaces. Without the power to link a descriptor directly, through /proc.
        if (::linkat(temp.fd.get(), "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return true;
        if (errno == EEXIST) return false;
        const std::string self = fmt::format("/proc/self/fd/{}", temp.fd.get());
        return ::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
    }
    const char* part = temp.name.c_str();
    // RENAME_NOREPLACE fails with EEXIST on an existing name. EINVAL or ENOSYS mean the flag is
    // unsupported, and the hard-link fallback follows.
    if (::renameat2(dir, part, dir, name.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without the flag: a hard link fails on an existing name just the same.
    if (::linkat(dir, part, dir, name.c_str(), 0) != 0) return false;
    ::unlinkat(dir, part, 0);
    return true;
}

}  // namespace

// The folder is opened once, and every step works relative to that descriptor. The data is fsynced
// before the file gets any visible name, so the name never points at a file still being written.
Result<fs::path> download_copy(const webdav::WebDavClient& client, std::string_view remote, const fs::path& folder,
                               const std::string& name, bool unnamed) {
    HV_TRY(make_folder(folder));
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return os_error("création de", folder, errno);

    auto temp = open_copy_temp(dir.get(), folder / name, unnamed);
    if (!temp) return std::move(temp).error();
    // For an unnamed temporary there is nothing to remove: the file goes away when its descriptor
    // closes without a link.
    auto drop = [&] {
        if (!temp->name.empty()) ::unlinkat(dir.get(), temp->name.c_str(), 0);
    };

    if (auto got = fetch_into(client, remote, temp->fd.get(), folder / name); !got) {
        drop();
        return std::move(got).error();
    }
    if (::fsync(temp->fd.get()) != 0) {
        const int err = errno;
        drop();
        return os_error("écriture de", folder / name, err);
    }
    // n = 0 tries the name itself, then "a (1).pdf", "a (2).pdf" and so on, up to n = 9,999. Only
    // EEXIST moves on to the next number.
    for (unsigned n = 0; n < kMaxNumberedNames; ++n) {
        const std::string candidate = numbered_name(name, n);
        if (place_without_replacing(dir.get(), *temp, candidate)) return folder / candidate;
        if (errno != EEXIST) {
            const int err = errno;
            drop();
            return os_error("écriture de", folder / candidate, err);
        }
    }
    // Every numbered name was taken, so the result is EEXIST for the plain name.
    drop();
    return os_error("écriture de", folder / name, EEXIST);
}

namespace {

// The path argument's file name, once the path passed the checks.
Result<std::string> checked_file_name(std::string_view path) {
    // A path that ends in "/" has an empty last name and is refused.
    HV_TRY(check_path_arg(path));
    const std::string_view name = remote_file_name(path);
    if (!is_local_name(name)) return invalid_path(path);
    return std::string(name);
}

std::string path_text(const fs::path& p) { return config::utf8_lossy(p.string()); }

void answer_json(shell::Invoke& call, const nlohmann::ordered_json& v) {
    // The replace handler keeps invalid UTF-8 in paths from throwing during serialisation.
    call.reply.value_json(v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace

// Only the text after the last dot counts, and only A–Z are lowered. Example: "a.tar.PDF" gives
// Pdf, and ".pdf" also gives Pdf because its extension is "pdf". A name without a dot gives none.
std::optional<PreviewMedia> preview_media(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string ext(file_name.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (ext == "pdf") return PreviewMedia::Pdf;
    for (std::string_view e : {"png", "jpg", "jpeg", "gif", "bmp", "svg", "webp", "avif"})
        if (ext == e) return PreviewMedia::Image;
    for (std::string_view e : {"md", "txt", "csv", "log", "xml", "yml", "yaml", "json"})
        if (ext == e) return PreviewMedia::Text;
    return std::nullopt;
}

// Example: zone "/Zone" and remote "/Zone/a/b.pdf" give rest "a/b.pdf" and the segments a and
// b.pdf. Then a is opened below the sync root without following links, and b.pdf is opened inside
// it. Any failure returns none, so the caller fetches the file instead.
std::optional<LocalCopy> local_copy_of(app::AppState& state, std::string_view remote) {
    const config::Settings settings = app::settings_snapshot(state);
    if (!settings.sync_root || !settings.sync_zone) return std::nullopt;
    if (remote.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string zone = sync::normalize_zone(*settings.sync_zone);
    std::string_view rest;
    // With the root zone, only the leading "/" is removed.
    if (zone == "/") {
        if (!remote.starts_with('/')) return std::nullopt;
        rest = remote.substr(1);
    } else {
        // The zone must end on a segment boundary: "/Zone" is no prefix of "/Zone2/a.pdf".
        if (!remote.starts_with(zone) || remote.size() <= zone.size() || remote[zone.size()] != '/')
            return std::nullopt;
        rest = remote.substr(zone.size() + 1);
    }
    std::vector<std::string> segments;
    for (std::size_t start = 0;;) {
        // When no "/" remains, npos is clamped to the end, so the last segment runs to the end of
        // rest.
        const std::size_t end = std::min(rest.find('/', start), rest.size());
        const std::string_view segment = rest.substr(start, end - start);
        // An empty segment, from "//" or a trailing "/", refuses the mapping. The same goes for
        // "." and "..".
        if (!is_local_name(segment)) return std::nullopt;
        segments.emplace_back(segment);
        if (end == rest.size()) break;
        start = end + 1;
    }

    // The sync root itself is opened normally; the no-follow rule applies only to the segments
    // below it.
    UniqueFd dir(::open(settings.sync_root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return std::nullopt;
    fs::path path = *settings.sync_root;
    // No link is followed below the sync folder, so the copy is always inside it.
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        UniqueFd next(::openat(dir.get(), segments[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) return std::nullopt;
        // The move assignment closes the previous folder's descriptor.
        dir = std::move(next);
        path /= segments[i];
    }
    // Non-blocking so that a pipe in the file's place cannot hang the open.
    UniqueFd file(::openat(dir.get(), segments.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return std::nullopt;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    path /= segments.back();
    return LocalCopy{std::move(path), std::move(file)};
}

// limit counts scalar values, not bytes. The text keeps exactly the first limit characters.
// truncated is set only when a further complete, valid character arrives. Example: limit 2 with
// "abc" gives "ab" and truncated; with "ab" it gives "ab" and not truncated. Invalid UTF-8 seen
// before the stop gives none. A chunk of 0 reads one byte at a time.
Result<std::optional<TextPrefix>> read_text_prefix(int fd, const fs::path& shown, std::size_t limit, std::size_t chunk) {
    TextPrefix out;
    std::size_t count = 0;
    Utf8Step step;
    std::vector<char> buf(chunk == 0 ? 1 : chunk);
    for (;;) {
        ssize_t n;
        do n = ::read(fd, buf.data(), buf.size());
        while (n < 0 && errno == EINTR);
        if (n < 0) return os_error("lecture de", shown, errno);
        if (n == 0) {
            // A multibyte sequence cut off by the end of file makes the text unsupported rather
            // than shortened.
            if (step.inside()) return std::optional<TextPrefix>();
            return std::optional<TextPrefix>(std::move(out));
        }
        for (ssize_t i = 0; i < n; ++i) {
            const auto c = static_cast<unsigned char>(buf[static_cast<std::size_t>(i)]);
            const int r = step.feed(c);
            if (r < 0) return std::optional<TextPrefix>();
            if (count < limit) out.text.push_back(static_cast<char>(c));
            if (r == 1) {
                if (count == limit) {
                    out.truncated = true;
                    return std::optional<TextPrefix>(std::move(out));
                }
                ++count;
            }
        }
    }
}

// Examples with n = 2: "a.pdf" gives "a (2).pdf", "a.tar.gz" gives "a.tar (2).gz", and ".bashrc"
// (dot at 0) and "notes" give ".bashrc (2)" and "notes (2)".
std::string numbered_name(std::string_view name, unsigned n) {
    if (n == 0) return std::string(name);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return fmt::format("{} ({})", name, n);
    return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

void preview_file_command(shell::Invoke& call) {
    auto state = state_arg<app::AppState>(call);
    if (!state) return;
    auto path = arg_string(call, "path");
    if (!path) return;
    auto name = checked_file_name(*path);
    if (!name) return call.reply.error(name.error());
    const auto media = preview_media(*name);
    // An unsupported extension is answered before any disk or network access.
    if (!media) return answer_json(call, {{"kind", "unsupported"}});

    fs::path local;
    UniqueFd fd;
    if (auto copy = local_copy_of(*state, *path)) {
        local = std::move(copy->path);
        fd = std::move(copy->fd);
    } else {
        auto client = app::webdav_from_state(*state);
        if (!client) return call.reply.error(client.error());
        // The size check applies only to fetched files. When stat gives no entry or no size, the
        // fetch goes ahead without a limit.
        auto entry = webdav::webdav_stat(*client, *path);
        if (!entry) return call.reply.error(entry.error());
        if (*entry && (*entry)->size && *(*entry)->size > kPreviewMaxBytes) {
            nlohmann::ordered_json v;
            v["kind"] = "tooLarge";
            v["bytes"] = *(*entry)->size;
            return answer_json(call, v);
        }
        auto fetched = fetch_to_cache(call.app, *client, *path, *name);
        if (!fetched) return call.reply.error(fetched.error());
        local = std::move(fetched->path);
        fd = std::move(fetched->fd);
    }

    if (*media == PreviewMedia::Text) {
        // A freshly fetched descriptor sits at the end of what was written, so the read starts
        // back at 0.
        if (::lseek(fd.get(), 0, SEEK_SET) != 0) return call.reply.error(os_error("lecture de", local, errno));
        auto text = read_text_prefix(fd.get(), local);
        if (!text) return call.reply.error(text.error());
        // Text that is not valid UTF-8 is answered as unsupported, not as an error.
        if (!*text) return answer_json(call, {{"kind", "unsupported"}});
        nlohmann::ordered_json v;
        v["kind"] = "text";
        v["text"] = std::move((*text)->text);
        v["truncated"] = (*text)->truncated;
        return answer_json(call, v);
    }
    // The descriptor is closed before the file is granted, since only the path is sent to the
    // page.
    fd.reset();
    if (auto granted = call.app.allow_asset_file(local); !granted)
        return call.reply.error(AppError::other(
            fmt::format("aperçu de « {} » refusé par le bac à sable : {}", *name, granted.error().message())));
    nlohmann::ordered_json v;
    v["kind"] = "ready";
    v["path"] = path_text(local);
    v["media"] = *media == PreviewMedia::Pdf ? "pdf" : "image";
    answer_json(call, v);
}

void open_file_command(shell::Invoke& call) {
    auto state = state_arg<app::AppState>(call);
    if (!state) return;
    auto path = arg_string(call, "path");
    if (!path) return;
    auto name = checked_file_name(*path);
    if (!name) return call.reply.error(name.error());
    // The client is built before the local copy is looked up, so a failure here ends the command
    // even when a copy exists.
    auto client = app::webdav_from_state(*state);
    if (!client) return call.reply.error(client.error());

    fs::path local;
    if (auto copy = local_copy_of(*state, *path)) {
        local = std::move(copy->path);
    } else {
        auto fetched = fetch_to_cache(call.app, *client, *path, *name);
        if (!fetched) return call.reply.error(fetched.error());
        local = std::move(fetched->path);
    }
    // Always a file:// address, so that nothing in the path is read as another scheme.
    if (auto opened = call.app.open(file_uri(fs::absolute(local))); !opened)
        return call.reply.error(AppError::other(
            fmt::format("Aucune application n'a pu ouvrir « {} » : {}", *name, opened.error().message())));
    // The reply is the local path that was opened, whether from the sync folder or the cache.
    call.reply.value(nlohmann::json(path_text(local)));
}

void download_file_command(shell::Invoke& call) {
    auto state = state_arg<app::AppState>(call);
    if (!state) return;
    auto path = arg_string(call, "path");
    if (!path) return;
    auto name = checked_file_name(*path);
    if (!name) return call.reply.error(name.error());
    auto client = app::webdav_from_state(*state);
    if (!client) return call.reply.error(client.error());

    const config::Settings settings = app::settings_snapshot(*state);
    fs::path folder;
    // With a sync folder set, the copy is saved inside it. Numbered naming keeps any file already
    // there.
    if (settings.sync_root) {
        folder = *settings.sync_root;
    } else if (auto downloads = call.app.base_dir(shell::BaseDir::Download)) {
        folder = *downloads;
    } else {
        return call.reply.error(
            AppError::other("dossier de téléchargement introuvable : aucun dossier personnel (HOME) connu"));
    }
    auto saved = download_copy(*client, *path, folder, *name);
    if (!saved) return call.reply.error(saved.error());
    call.reply.value(nlohmann::json(path_text(*saved)));
}

}  // namespace homvale::commands
