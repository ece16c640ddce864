#pragma once
// Reply bodies to UTF-8 text: the charset of the Content-Type (web encoding labels), a
// byte-order mark before that, and U+FFFD for malformed bytes. Decoding never fails.

#include <cstdint>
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

// The same decoding over a body that arrives in pieces: each piece's text is appended to `out`
// as far as it can be decoded, the rest once the next piece or the end comes. Multi-byte
// encodings other than UTF-8 and UTF-16 keep the bytes until the end.
class ReplyDecoder {
public:
    explicit ReplyDecoder(std::optional<std::string_view> content_type);
    void feed(std::string_view bytes, std::string& out);
    void finish(std::string& out);

private:
    enum class Mode : std::uint8_t { Undecided, Utf8, Utf16Le, Utf16Be, Stateless, Whole };
    void decide();
    void decode(std::string_view bytes, bool last, std::string& out);

    std::string encoding_;  // from the Content-Type, when no byte-order mark overrides it
    Mode mode_ = Mode::Undecided;
    std::string carry_;     // bytes not decoded yet
};

// The longest prefix of UTF-8 `text` of at most `max` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max);

}  // namespace homvale::webdav
