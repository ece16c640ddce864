// Download rate from the local Apache drive: webdav_download beside `curl -o /dev/null` of the
// same file in the same run, and resident memory for two file sizes.
// Usage: webdav_download_bench [MiB]   (default 1024)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "download_floor.hpp"
#include "support/webdav_server.hpp"
#include "webdav/client.hpp"

namespace {

using homvale::testing::WebDavServer;
using homvale::bench::curl_seconds;
using homvale::bench::make_file;

// Returns the resident set size in KiB, as /proc/self/status gives it. After the "VmRSS:" prefix,
// stol skips the leading spaces and stops at " kB". Returns 0 when no such line is found.
long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

struct Run {
    double seconds = 0;
    long rss_growth_kib = 0;
};

// Times the whole download into /dev/null. Resident memory is sampled on every 256th progress
// callback and once more at the end, and the growth is that peak minus the level before the call.
// Exits the process on an error, or when the byte count is not `want`.
Run client_run(const homvale::webdav::WebDavClient& c, const std::string& path, std::uint64_t want) {
    const long before = rss_kib();
    long peak = before;
    std::uint64_t calls = 0;
    auto t0 = std::chrono::steady_clock::now();
    auto got = homvale::webdav::webdav_download(c, path, "/dev/null", [&](std::uint64_t, std::optional<std::uint64_t>) {
        if (++calls % 256 == 0) peak = std::max(peak, rss_kib());
    });
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!got.ok() || *got != want) {
        std::fprintf(stderr, "download failed: %s\n", got.ok() ? "short" : got.error().message().c_str());
        std::exit(1);
    }
    peak = std::max(peak, rss_kib());
    return {s, peak - before};
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument reads as 0.
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    WebDavServer dav;
    make_file(dav.root() / "gros.bin", mib);
    // The small file is an eighth of the large one, but never below 1 MiB: 1024 gives 128, and 4
    // gives 1.
    make_file(dav.root() / "petit.bin", std::max<std::size_t>(mib / 8, 1));
    dav.fix_ownership();
    auto client = homvale::webdav::webdav_client_new(dav.url(), WebDavServer::kUser, WebDavServer::kPassword);
    if (!client.ok()) return 1;
    // Shifting by 20 turns MiB into bytes: 1024 << 20 = 1,073,741,824, the exact count client_run
    // checks.
    const std::uint64_t big = static_cast<std::uint64_t>(mib) << 20;
    const std::uint64_t small = static_cast<std::uint64_t>(std::max<std::size_t>(mib / 8, 1)) << 20;

    // Warm the page cache and the connection once, then alternate.
    curl_seconds(dav.url() + "/gros.bin");
    client_run(*client, "/gros.bin", big);
    double best_curl = 1e9, best_client = 1e9;
    long growth_big = 0;
    // Each round runs curl and then the client on the same file. The fastest time of each and the
    // largest growth are kept, so one slow round does not skew the ratio.
    for (int round = 0; round < 3; ++round) {
        best_curl = std::min(best_curl, curl_seconds(dav.url() + "/gros.bin"));
        Run r = client_run(*client, "/gros.bin", big);
        best_client = std::min(best_client, r.seconds);
        growth_big = std::max(growth_big, r.rss_growth_kib);
    }
    Run small_run = client_run(*client, "/petit.bin", small);
    const double mb = static_cast<double>(big) / (1 << 20);
    std::printf("file: %zu MiB\n", mib);
    std::printf("curl -o /dev/null:   %7.1f MiB/s (%.2f s)\n", mb / best_curl, best_curl);
    // The percentage is curl's time over the client's: 2.0 s for curl and 2.5 s for the client
    // gives 80 %.
    std::printf("webdav_download:     %7.1f MiB/s (%.2f s)  = %.0f %% of curl\n", mb / best_client, best_client,
                100.0 * best_curl / best_client);
    std::printf("resident growth during download: %ld KiB for %zu MiB, %ld KiB for %zu MiB; VmRSS now %ld KiB\n",
                growth_big, mib, small_run.rss_growth_kib, std::max<std::size_t>(mib / 8, 1), rss_kib());
    return 0;
}
