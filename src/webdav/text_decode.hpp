#pragma once
// Reply bodies to UTF-8 text: the charset of the Content-Type (web encoding labels), a
// byte-order mark before that, and U+FFFD for malformed bytes. Decoding never fails.

#include <optional>
#include <string>
#include <string_view>

namespace homvale::webdav {

// The canonical name of the encoding a web label stands for ("latin1" → "windows-1252"), or
// none for a label the web's encoding standard does not define. Surrounding ASCII white
// space and letter case are ignored.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The charset parameter of a Content-Type value, when the value is visible ASCII and parses as
// a media type; else none.
std::optional<std::string> content_type_charset(std::string_view content_type);

// `bytes` decoded with the named encoding (a canonical name of encoding_for_label).
std::string decode_with(std::string_view encoding, std::string_view bytes);

// UTF-8 with each maximal malformed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Appends the lossy decoding of `bytes` to `out`.
void append_utf8_lossy(std::string& out, std::string_view bytes);

// The body's text: BOM first, then the Content-Type's charset, else UTF-8.
std::string decode_reply_text(std::string_view bytes, std::optional<std::string_view> content_type);

// The longest prefix of UTF-8 `text` of at most `max` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max);

}  // namespace homvale::webdav
