#pragma once
// Reading a WebDAV multistatus reply into listing entries, and the path helpers it uses.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace homvale::webdav {

// One item of a listing.
struct DavEntry {
    std::string path;  // the href's path, percent-decoded, without trailing "/" ("/" for the root)
    std::string name;  // the display name when non-empty, else the last piece of the path
    bool is_dir = false;
    std::optional<std::uint64_t> size;          // never set for a folder
    std::optional<std::int64_t> last_modified;  // Unix seconds
    std::optional<std::string> etag{};          // as sent, weak tags keeping their "W/"; never set for a folder
    // The href's last name is not UTF-8: `path` holds U+FFFD in its place, a name the drive
    // does not know, so no request can reach the entry.
    bool name_not_utf8 = false;

    bool operator==(const DavEntry&) const = default;
};

// Strong and weak forms of an entity tag: W/"x" is weak, "x" its strong form.
inline bool is_weak_etag(std::string_view tag) { return tag.size() > 2 && tag.substr(0, 2) == "W/"; }
inline std::string_view strong_etag(std::string_view tag) { return is_weak_etag(tag) ? tag.substr(2) : tag; }

// An entry while its response element is being read.
struct PartialEntry {
    std::optional<std::string> href;
    std::optional<std::string> display_name;
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> last_modified;
    bool is_dir = false;
    std::optional<std::string> etag{};
};

// The PROPFIND request body (214 bytes).
extern const std::string_view kPropfindBody;

// Bounds of one listing reply, well above what a folder of 100,000 entries needs (about 52 MB
// of reply for Apache, 30 MB of entries): past either the reply is refused (Protocol) and no
// entry is kept. The entries read from it keep at most kMaxListingBytes of text too: a name is
// kept twice, in the path and on its own.
inline constexpr std::size_t kMaxListingEntries = 500'000;
inline constexpr std::uint64_t kMaxListingBytes = 256ull * 1024 * 1024;
// The longest text of one element.
inline constexpr std::size_t kMaxListingText = 1024 * 1024;
// The longest entity tag kept, ten times what drives send: a longer one is dropped, the entry
// read as from a drive that gives no tags, so that a listing of huge tags costs no memory.
inline constexpr std::size_t kMaxEntityTag = 1024;

// A multistatus document read as it arrives, piece by piece of UTF-8 text; memory grows with
// the entries only. Any error (also the entry bound) is Protocol, and every later call repeats it.
class MultistatusReader {
public:
    MultistatusReader();
    ~MultistatusReader();
    MultistatusReader(const MultistatusReader&) = delete;
    MultistatusReader& operator=(const MultistatusReader&) = delete;

    Status feed(std::string_view text);
    // The end of the document: the entries in document order.
    Result<std::vector<DavEntry>> finish();
    std::size_t entries_read() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The entries of a multistatus document in document order, or Protocol when the text is not a
// complete, well-formed multistatus (cut short, empty, another root, bad markup or reference).
Result<std::vector<DavEntry>> parse_multistatus(std::string_view text);

// The entry of a finished response element, or none when it had no href.
std::optional<DavEntry> href_to_path(const PartialEntry& entry);

// The path without trailing "/", or "/" when nothing is left.
std::string normalize_dav_path(std::string_view path);

// The decoded path of a drive address ("http://h/mon%20drive/" gives "/mon drive"; "" at the root).
std::string base_path_of(std::string_view base_url);

// An href's decoded path read relative to the drive's decoded base path, segment-aware:
// "/mon drive/Z/a" under "/mon drive" gives "/Z/a", the base itself gives "/"; none when the
// path lies outside the base.
std::optional<std::string> relative_to_base(std::string_view path, std::string_view base);

// "%XX" (either case) becomes that byte; everything else is kept; the bytes are then read as
// UTF-8 with U+FFFD for malformed sequences.
std::string percent_decode(std::string_view text);

// getcontentlength: Unicode white space trimmed, then an unsigned 64-bit decimal with an
// optional "+"; anything else is none.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

// Unicode White_Space trimmed at both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace homvale::webdav
