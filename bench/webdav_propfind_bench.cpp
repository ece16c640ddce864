// Multistatus reading rate: a 10,000-entry listing (about 5 MB, shaped like Apache's replies)
// through parse_multistatus, beside expat's raw parse of the same bytes (no handlers).
#include <expat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "webdav/propfind.hpp"
#include "webdav/text_decode.hpp"

namespace {

// Every tenth entry (i % 10 == 0) is a collection, with a trailing slash and no content length;
// the others are .pdf entries of 1000 + 37·i bytes. Each response carries a second propstat
// answering 404 for displayname. Both numbers in the href come from i / 100.
std::string listing(int entries) {
    std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\" xmlns:ns0=\"DAV:\">\n";
    for (int i = 0; i < entries; ++i) {
        const bool dir = i % 10 == 0;
        // For i = 123: a file, 5551 bytes, modified at 10:02:03, with an etag beginning "107b".
        s += fmt::format(
            "<D:response xmlns:lp1=\"DAV:\" xmlns:lp2=\"http://apache.org/dav/props/\" xmlns:g0=\"DAV:\">\n"
            "<D:href>/Documents/Factures%202024/dossier%20{0}/f%C3%A9vrier-{0:06}{1}</D:href>\n"
            "<D:propstat>\n<D:prop>\n"
            "<lp1:resourcetype>{2}</lp1:resourcetype>\n"
            "{3}"
            "<lp1:getlastmodified>Tue, 15 Dec 2026 10:{4:02}:{5:02} GMT</lp1:getlastmodified>\n"
            "<lp1:getetag>\"{6:x}-5f2a8c3b1d4e0\"</lp1:getetag>\n"
            "</D:prop>\n<D:status>HTTP/1.1 200 OK</D:status>\n</D:propstat>\n"
            "<D:propstat>\n<D:prop>\n<g0:displayname/>\n</D:prop>\n"
            "<D:status>HTTP/1.1 404 Not Found</D:status>\n</D:propstat>\n"
            "</D:response>\n",
            i / 100, dir ? "/" : ".pdf", dir ? "<D:collection/>" : "",
            dir ? "" : fmt::format("<lp1:getcontentlength>{}</lp1:getcontentlength>\n", 1000 + i * 37), (i / 60) % 60,
            i % 60, 0x1000 + i);
    }
    s += "</D:multistatus>\n";
    return s;
}

// Runs f `rounds` times and returns the shortest wall time in seconds. The 1e9 start is always
// replaced by the first round.
template <class F>
double best_seconds(int rounds, F&& f) {
    double best = 1e9;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main() {
    const std::string text = listing(10000);
    // Decimal megabytes (1e6 bytes).
    const double mb = static_cast<double>(text.size()) / 1e6;
    std::size_t count = 0;

    // The baseline uses a fresh parser each round with no handlers set. Any parse error aborts, so
    // a failed parse is never timed as a fast one.
    const double expat = best_seconds(20, [&] {
        XML_Parser p = XML_ParserCreate("UTF-8");
        if (XML_Parse(p, text.data(), static_cast<int>(text.size()), XML_TRUE) != XML_STATUS_OK) std::abort();
        XML_ParserFree(p);
    });
    const double parse = best_seconds(20, [&] {
        auto r = homvale::webdav::parse_multistatus(text);
        if (!r.ok()) std::abort();
        // Only the last round's entry count survives, for the summary line.
        count = r->size();
    });
    const double with_decode = best_seconds(20, [&] {
        // The same bytes go through charset decoding first, so the gap from the previous line is
        // the cost of that decoding.
        auto t = homvale::webdav::decode_reply_text(text, "application/xml; charset=utf-8");
        auto r = homvale::webdav::parse_multistatus(t);
        if (!r.ok()) std::abort();
    });
    std::printf("listing: %zu entries, %.2f MB\n", count, mb);
    std::printf("expat raw parse:                %7.1f MB/s  (%.1f ms)\n", mb / expat, expat * 1e3);
    // The ratio is expat's time over this one: 1.0 means as fast as the raw parse, and 0.5 means
    // twice as slow.
    std::printf("parse_multistatus:              %7.1f MB/s  (%.1f ms)  ratio to expat %.2f\n", mb / parse,
                parse * 1e3, expat / parse);
    std::printf("charset decoding + parse:       %7.1f MB/s  (%.1f ms)  ratio to expat %.2f\n", mb / with_decode,
                with_decode * 1e3, expat / with_decode);
    return 0;
}
