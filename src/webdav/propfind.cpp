/*
 * Reads a WebDAV PROPFIND multistatus reply with expat, incrementally, into DavEntry values, and
 * supplies the path and number helpers used to read it. MultistatusReader::feed hands each piece
 * to Impl::parse and XML_Parse, whose callbacks drive one Reader. The Reader gathers the text of
 * the property being read into the open PartialEntry and, at each closing response tag, turns it
 * into a DavEntry through href_to_path, within the entry and byte bounds. The first failure is
 * stored in Reader::error, which stops expat and comes back as a Protocol error. finish must come
 * last: it makes the final parse call and moves the entries out.
 */
#include "webdav/propfind.hpp"

#include <expat.h>

#include <cstring>

#include <fmt/format.h>

#include "http/http_date.hpp"
#include "webdav/text_decode.hpp"

namespace homvale::webdav {

// The five properties asked for here are exactly the ones Reader::start gives a Target or a flag
// to; other properties in a reply are read past.
const std::string_view kPropfindBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\">\n"
    "  <D:prop>\n"
    "    <D:displayname/>\n"
    "    <D:resourcetype/>\n"
    "    <D:getcontentlength/>\n"
    "    <D:getlastmodified/>\n"
    "    <D:getetag/>\n"
    "  </D:prop>\n"
    "</D:propfind>";

namespace {

// -1 tells percent_decode_bytes that the escape is not valid hex, so it is kept as literal text.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes one UTF-8 code point at s[i] (valid input assumed: the text is already UTF-8).
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // A byte with too few bytes left after it to form a longer sequence is returned alone with
    // length 1, so callers always move forward.
    if (b < 0x80 || i + 1 >= s.size()) {
        len = 1;
        return b;
    }
    // Example: "é" is C3 A9; C3 is below E0, so the result is (0x03 << 6) | 0x29 = 0xE9, with len
    // 2.
    if (b < 0xE0) {
        len = 2;
        return (char32_t(b & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
    }
    if (b < 0xF0 && i + 2 < s.size()) {
        len = 3;
        return (char32_t(b & 0x0F) << 12) | (char32_t(static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
               (static_cast<unsigned char>(s[i + 2]) & 0x3F);
    }
    if (i + 3 < s.size()) {
        len = 4;
        return (char32_t(b & 0x07) << 18) | (char32_t(static_cast<unsigned char>(s[i + 1]) & 0x3F) << 12) |
               (char32_t(static_cast<unsigned char>(s[i + 2]) & 0x3F) << 6) |
               (static_cast<unsigned char>(s[i + 3]) & 0x3F);
    }
    len = 1;
    return b;
}

// This is broader than XML's four space characters; it is used only to trim sizes and dates, not
// every captured text.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_xml_space(std::string_view s) {
    while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
    return s;
}

// Prefixes are not resolved: "D:href", "x:href" and "href" all compare as "href".
std::string_view local_name(const char* name) {
    const char* colon = std::strchr(name, ':');
    return colon ? std::string_view(colon + 1) : std::string_view(name);
}

// None means the text being collected is thrown away when it is flushed.
enum class Target { None, Href, DisplayName, Size, LastModified, ETag };

// The reading rules on top of expat: expat gives the well-formedness checks (matching end tags,
// a root that closes, references); what it leaves to us is text segmentation as a pull reader
// sees it (a comment or CDATA section splits a text, CDATA content is never used), empty-element
// tags as one item, undefined entities failing only in captured text, and the entry state.
struct Reader {
    XML_Parser parser = nullptr;
    std::vector<DavEntry> entries;
    std::uint64_t entry_bytes = 0;  // the text the entries keep
    // The response element currently open; text outside a response is never stored.
    std::optional<PartialEntry> open;
    Target target = Target::None;
    bool in_resourcetype = false;
    bool seen_root = false;
    bool in_cdata = false;
    std::string text;
    // Set by on_skipped when the pending text holds an undefined entity; bad_entity keeps the
    // first such name for the message.
    bool text_has_bad_entity = false;
    std::string bad_entity;
    // Only the first failure is kept; once it is set, start, end and parse all stop early.
    std::optional<std::string> error;

    // Stopping expat makes the running XML_Parse return an error, and failure() then reports this
    // reason instead of expat's own.
    void fail(std::string why) {
        if (!error) error = std::move(why);
        XML_StopParser(parser, XML_FALSE);
    }

    // Called before every tag, comment, PI and CDATA section, so each stretch of text between
    // markup is judged alone. Example: "<D:getcontentlength> 42 </D:getcontentlength>" is trimmed
    // to "42", and size becomes 42.
    void flush_text() {
        if (text.empty() && !text_has_bad_entity) return;
        std::string_view t = trim_xml_space(text);
        const bool bad = text_has_bad_entity;
        text_has_bad_entity = false;
        // Text with an undefined entity is not skipped even if it is otherwise blank; it fails
        // below, but only when it would have been stored.
        if ((t.empty() && !bad) || target == Target::None || !open) {
            text.clear();
            return;
        }
        if (bad) {
            fail(fmt::format("entité inconnue « &{}; »", bad_entity));
            text.clear();
            return;
        }
        switch (target) {
            case Target::Href: open->href = std::string(t); break;
            case Target::DisplayName: open->display_name = std::string(t); break;
            // A value that is not a plain decimal leaves size empty rather than failing the
            // listing.
            case Target::Size: open->size = parse_content_length(t); break;
            case Target::LastModified: open->last_modified = http::parse_http_date(trim_unicode_space(t)); break;
            case Target::ETag:
                // An overlong tag leaves the entry without an ETag instead of failing the reply.
                open->etag = t.size() <= kMaxEntityTag ? std::optional<std::string>(t) : std::nullopt;
                break;
            case Target::None: break;
        }
        text.clear();
    }

    // The tag's own bytes are still in expat's buffer while its handler runs.
    bool current_is_empty_element() const {
        int offset = 0, size = 0;
        const char* buf = XML_GetInputContext(parser, &offset, &size);
        const int count = XML_GetCurrentByteCount(parser);
        // Returns false when expat's buffer does not cover the whole event, so such a tag is read
        // as an opening tag.
        if (buf == nullptr || count < 2 || offset < 0 || offset + count > size) return false;
        return std::string_view(buf + offset + count - 2, 2) == "/>";
    }

    void start(const char* name) {
        flush_text();
        if (error) return;
        const std::string_view local = local_name(name);
        // The first element must be multistatus, judged by its local name only.
        if (!seen_root) {
            seen_root = true;
            if (local != "multistatus") {
                fail(fmt::format("l'élément racine est « {} » et non multistatus", name));
                return;
            }
        }
        // An empty-element tag sets no target, so an empty "<D:getetag/>" cannot capture the text
        // that follows it; only a collection marker counts.
        if (current_is_empty_element()) {
            if (local == "collection" && in_resourcetype && open) open->is_dir = true;
            return;
        }
        if (local == "response") {
            open = PartialEntry{};
        } else if (local == "href") {
            target = Target::Href;
        } else if (local == "displayname") {
            target = Target::DisplayName;
        } else if (local == "getcontentlength") {
            target = Target::Size;
        } else if (local == "getlastmodified") {
            target = Target::LastModified;
        } else if (local == "getetag") {
            target = Target::ETag;
        } else if (local == "resourcetype") {
            in_resourcetype = true;
        } else if (local == "collection") {
            // A collection element counts only inside resourcetype within an open response.
            if (in_resourcetype && open) open->is_dir = true;
        }
    }

    void end(const char* name) {
        flush_text();
        if (error) return;
        // expat reports the end of an empty-element tag with no bytes of its own.
        if (XML_GetCurrentByteCount(parser) == 0) return;
        const std::string_view local = local_name(name);
        // A response with no href gives no entry from href_to_path and is dropped without error.
        if (local == "response") {
            if (open) {
                if (auto e = href_to_path(*open)) {
                    // However the reply goes on, the listing holds a bounded number of entries.
                    if (entries.size() >= kMaxListingEntries) {
                        fail(fmt::format("plus de {} entrées dans la réponse", kMaxListingEntries));
                        return;
                    }
                    // The budget adds up the lengths of path, name and ETag over all entries, e.g.
                    // "/a/b.txt" (8) + "b.txt" (5) + a 3-byte tag = 16.
                    entry_bytes += e->path.size() + e->name.size() + (e->etag ? e->etag->size() : 0);
                    if (entry_bytes > kMaxListingBytes) {
                        fail(fmt::format("entrées de plus de {} Mo dans la réponse", kMaxListingBytes >> 20));
                        return;
                    }
                    entries.push_back(std::move(*e));
                }
                open.reset();
            }
        } else if (local == "resourcetype") {
            in_resourcetype = false;
        } else {
            // Any other closing tag ends the capture, so text after "</D:href>" inside a response
            // is thrown away.
            target = Target::None;
        }
    }

    // Trampolines from expat's C callbacks; the user data is the Reader, set in Impl's
    // constructor.
    static void on_start(void* self, const XML_Char* name, const XML_Char**) { static_cast<Reader*>(self)->start(name); }
    static void on_end(void* self, const XML_Char* name) { static_cast<Reader*>(self)->end(name); }
    static void on_chars(void* self, const XML_Char* s, int len) {
        auto* r = static_cast<Reader*>(self);
        // Text inside a CDATA section is never collected.
        if (r->in_cdata) return;
        // No property needs this much; an endless text would otherwise grow without bound.
        if (r->text.size() + static_cast<std::size_t>(len) > kMaxListingText) {
            r->fail(fmt::format("texte de plus de {} octets dans la réponse", kMaxListingText));
            return;
        }
        r->text.append(s, static_cast<std::size_t>(len));
    }
    // A comment splits a text: in "4<!---->2" the value "4" is flushed first, then "2", so the
    // last piece wins and size ends as 2.
    static void on_comment(void* self, const XML_Char*) { static_cast<Reader*>(self)->flush_text(); }
    static void on_pi(void* self, const XML_Char*, const XML_Char*) { static_cast<Reader*>(self)->flush_text(); }
    // The text before the section is flushed now; the text after it is collected afresh, so
    // "1<![CDATA[x]]>2" gives "1", then "2".
    static void on_cdata_start(void* self) {
        auto* r = static_cast<Reader*>(self);
        r->flush_text();
        r->in_cdata = true;
    }
    static void on_cdata_end(void* self) { static_cast<Reader*>(self)->in_cdata = false; }
    // Parameter entities are ignored; a general one only marks the pending text, which fails in
    // flush_text only if that text is stored.
    static void on_skipped(void* self, const XML_Char* name, int is_parameter) {
        auto* r = static_cast<Reader*>(self);
        if (is_parameter) return;
        if (!r->text_has_bad_entity) r->bad_entity = name;
        r->text_has_bad_entity = true;
    }
    // A reply has no business declaring entities; refusing them keeps expansion bombs out.
    static void on_entity_decl(void* self, const XML_Char* name, int, const XML_Char*, int, const XML_Char*,
                               const XML_Char*, const XML_Char*, const XML_Char*) {
        static_cast<Reader*>(self)->fail(fmt::format("déclaration d'entité « {} » refusée", name));
    }
};

}  // namespace

struct MultistatusReader::Impl {
    Reader r;

    Impl() {
        // The text is already UTF-8, whatever its XML declaration says. No namespace processing:
        // names are compared by the part after the first ":".
        r.parser = XML_ParserCreate("UTF-8");
        // If creation fails, the parser stays null and every parse call returns the "reader
        // unavailable" Protocol error.
        if (r.parser == nullptr) return;
        XML_SetUserData(r.parser, &r);
        // Undefined entities then reach on_skipped instead of failing the whole document.
        XML_UseForeignDTD(r.parser, XML_TRUE);
        XML_SetElementHandler(r.parser, &Reader::on_start, &Reader::on_end);
        XML_SetCharacterDataHandler(r.parser, &Reader::on_chars);
        XML_SetCommentHandler(r.parser, &Reader::on_comment);
        XML_SetProcessingInstructionHandler(r.parser, &Reader::on_pi);
        XML_SetCdataSectionHandler(r.parser, &Reader::on_cdata_start, &Reader::on_cdata_end);
        XML_SetSkippedEntityHandler(r.parser, &Reader::on_skipped);
        XML_SetEntityDeclHandler(r.parser, &Reader::on_entity_decl);
    }
    ~Impl() {
        if (r.parser) XML_ParserFree(r.parser);
    }

    // A stopped parser also has an error code; the Reader's own reason is preferred, and otherwise
    // expat's position is reported with a 1-based column.
    AppError failure() const {
        if (r.error) return AppError::protocol(*r.error);
        return AppError::protocol(fmt::format("XML mal formé, ligne {}, colonne {} : {}",
                                              XML_GetCurrentLineNumber(r.parser),
                                              XML_GetCurrentColumnNumber(r.parser) + 1,
                                              XML_ErrorString(XML_GetErrorCode(r.parser))));
    }

    // After a failure, each later call returns the same error again without parsing.
    Status parse(std::string_view text, bool last) {
        if (r.parser == nullptr) return AppError::protocol("lecteur XML indisponible");
        if (r.error) return failure();
        // XML_Parse takes an int length: large texts go in pieces.
        constexpr std::size_t kPiece = 1 << 30;
        std::size_t off = 0;
        // A do-while, so an empty final call still reaches XML_Parse once with the final flag;
        // that call is how finish makes expat check that the root closed.
        do {
            const std::size_t n = std::min(kPiece, text.size() - off);
            // Only the piece that ends the text is marked final, and only when `last` is set.
            const bool final_piece = last && off + n == text.size();
            if (XML_Parse(r.parser, text.data() + off, static_cast<int>(n), final_piece ? XML_TRUE : XML_FALSE) !=
                    XML_STATUS_OK ||
                r.error)
                return failure();
            off += n;
        } while (off < text.size());
        return {};
    }
};

MultistatusReader::MultistatusReader() : impl_(std::make_unique<Impl>()) {}
MultistatusReader::~MultistatusReader() = default;

Status MultistatusReader::feed(std::string_view text) {
    // An empty piece is not passed to expat; only finish ends the document.
    if (text.empty()) return {};
    return impl_->parse(text, false);
}

// Parses nothing more with the final flag, then moves the collected entries out of the reader.
Result<std::vector<DavEntry>> MultistatusReader::finish() {
    HV_TRY(impl_->parse({}, true));
    return std::move(impl_->r.entries);
}

// The count so far, which can be read between feed calls.
std::size_t MultistatusReader::entries_read() const { return impl_->r.entries.size(); }

Result<std::vector<DavEntry>> parse_multistatus(std::string_view text) {
    MultistatusReader reader;
    HV_TRY(reader.feed(text));
    return reader.finish();
}

// Trailing slashes are removed: "/a/" gives "/a", and "" or "///" gives "/".
std::string normalize_dav_path(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path.empty() ? std::string("/") : std::string(path);
}

std::string base_path_of(std::string_view base_url) {
    std::string_view path = base_url;
    if (auto scheme = path.find("://"); scheme != std::string_view::npos) {
        auto slash = path.find('/', scheme + 3);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    }
    if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
    std::string decoded = percent_decode(path);
    while (!decoded.empty() && decoded.back() == '/') decoded.pop_back();
    return decoded;
}

// The base must end at a "/" boundary. With base "/dav": "/dav" gives "/", "/dav/a" gives "/a",
// and "/dav2/a" gives none. An empty base accepts any path.
std::optional<std::string> relative_to_base(std::string_view path, std::string_view base) {
    if (base.empty()) return std::string(path);
    if (path.substr(0, base.size()) != base) return std::nullopt;
    std::string_view rest = path.substr(base.size());
    if (rest.empty()) return std::string("/");
    if (rest.front() != '/') return std::nullopt;
    return std::string(rest);
}

namespace {

std::string percent_decode_bytes(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "%4" at the end of the text or "%zz" is copied through unchanged; "%41" at the end
        // decodes, since i + 2 is still inside the text.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        bytes += text[i];
    }
    return bytes;
}

}  // namespace

std::string percent_decode(std::string_view text) { return utf8_lossy(percent_decode_bytes(text)); }

std::optional<DavEntry> href_to_path(const PartialEntry& e) {
    if (!e.href) return std::nullopt;
    std::string_view href = *e.href;
    std::string_view path_part = href;
    if (auto scheme = href.find("://"); scheme != std::string_view::npos) {
        auto slash = href.find('/', scheme + 3);
        path_part = slash == std::string_view::npos ? std::string_view("/") : href.substr(slash);
    }
    const std::string bytes = percent_decode_bytes(path_part);
    std::string decoded = utf8_lossy(bytes);
    std::string_view trimmed = decoded;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    DavEntry out;
    // Decoding changed the bytes only when they were not valid UTF-8; in that case only the last
    // segment is checked, so a bad parent name does not mark the child.
    if (decoded.size() != bytes.size() || decoded != bytes) {
        // Only the entry's own name counts: the folders above it were listed under theirs.
        std::string_view raw = bytes;
        while (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
        const auto slash = raw.rfind('/');
        const std::string_view own = slash == std::string_view::npos ? raw : raw.substr(slash + 1);
        out.name_not_utf8 = utf8_lossy(own) != own;
    }
    // The entry path loses its trailing slashes, and the root stays "/".
    out.path = trimmed.empty() ? std::string("/") : std::string(trimmed);
    if (e.display_name && !e.display_name->empty()) {
        out.name = *e.display_name;
    } else {
        auto last = trimmed.rfind('/');
        out.name = std::string(last == std::string_view::npos ? trimmed : trimmed.substr(last + 1));
    }
    out.is_dir = e.is_dir;
    out.size = e.is_dir ? std::nullopt : e.size;
    out.last_modified = e.last_modified;
    if (!e.is_dir) out.etag = e.etag;
    return out;
}

std::string_view trim_unicode_space(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        std::size_t len = 1;
        char32_t c = code_point_at(s, b, len);
        if (!is_unicode_space(c)) break;
        b += len;
    }
    std::size_t e = s.size();
    while (e > b) {
        std::size_t start = e - 1;
        while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t len = 1;
        char32_t c = code_point_at(s, start, len);
        if (!is_unicode_space(c)) break;
        e = start;
    }
    return s.substr(b, e - b);
}

// One optional "+" and then digits only: "+12" gives 12, while "-1", "1.5" and "" give none. The
// check before each step keeps v * 10 + d within UINT64_MAX, so an overflowing value also gives
// none.
std::optional<std::uint64_t> parse_content_length(std::string_view text) {
    std::string_view t = trim_unicode_space(text);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace homvale::webdav
