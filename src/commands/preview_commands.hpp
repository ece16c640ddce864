#pragma once
// Bringing one remote file to the computer: a preview the page can show, the file opened with
// its default application, or a saved copy. Previews and opens use the synced copy in the local
// folder when there is one, else a private cache file in "apercu"; downloads always fetch.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "commands/file_paths.hpp"
#include "error/result.hpp"
#include "shell/invoke.hpp"
#include "webdav/client.hpp"

namespace homvale::commands {

inline constexpr std::uint64_t kPreviewMaxBytes = 26'214'400;
inline constexpr std::size_t kPreviewMaxChars = 40'000;
inline constexpr std::string_view kCacheFolder = "apercu";

// `path` → PreviewResult ({"kind": "ready" | "text" | "unsupported" | "tooLarge", ...}).
void preview_file_command(shell::Invoke& call);
// `path` → the local path that was handed to the default application.
void open_file_command(shell::Invoke& call);
// `path` → the path of the saved copy (never replacing an existing file).
void download_file_command(shell::Invoke& call);

enum class PreviewMedia { Pdf, Image, Text };

// The class of a file name's extension (ASCII case-insensitive), or none.
std::optional<PreviewMedia> preview_media(std::string_view file_name);

// The synced copy of a remote file, opened without following any link below the sync folder.
struct LocalCopy {
    std::filesystem::path path;
    UniqueFd fd;
};

// The regular file that mirrors `remote` inside the sync folder: `remote` must lie in the zone
// on a segment boundary, and every segment after it must be a plain name; none otherwise.
std::optional<LocalCopy> local_copy_of(app::AppState& state, std::string_view remote);

// The first `limit` Unicode scalar values of a file, read in `chunk`-byte pieces and checked as
// UTF-8 on the way; reading stops once the value after them has been seen.
struct TextPrefix {
    std::string text;
    bool truncated = false;
};
// None when the bytes read are not UTF-8; Other "lecture de {} : {}" on a read failure.
Result<std::optional<TextPrefix>> read_text_prefix(int fd, const std::filesystem::path& shown,
                                                   std::size_t limit = kPreviewMaxChars, std::size_t chunk = 64 * 1024);

// The body of download_file: saves `remote` into `folder` as `name`, or "name (n).ext" when that
// is taken, and gives the path. The bytes go to an unnamed file (O_TMPFILE) that nothing else can
// see, or, where the file system has none (or with `unnamed` false), to a hidden temporary that
// the sync pass neither syncs nor sweeps; they are checked and flushed, and only then linked to
// their name. Nothing that exists is replaced and a failure leaves no file behind.
Result<std::filesystem::path> download_copy(const webdav::WebDavClient& client, std::string_view remote,
                                            const std::filesystem::path& folder, const std::string& name,
                                            bool unnamed = true);

// "nom.ext", "nom (1).ext", "nom (2).ext", ... (n = 0 gives the name itself); the extension
// starts at the last "." unless that dot begins the name.
std::string numbered_name(std::string_view name, unsigned n);

}  // namespace homvale::commands
