// One pass fetching one large file (default 1 GiB) from the local Apache drive into an empty
// folder, beside curl's download of the same file to /dev/null in the same run: five rounds in
// turn, the median and the best of each.
// Usage: pass_download_bench [MiB]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/plugins/log.hpp"
#include "state/state_db.hpp"
#include "support/temp_dir.hpp"
#include "download_floor.hpp"
#include "support/webdav_server.hpp"
#include "sync/owner.hpp"
#include "sync/pass.hpp"
#include "webdav/client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace homvale;
using homvale::testing::WebDavServer;
using homvale::bench::curl_seconds;
using homvale::bench::make_file;

// Measures seconds as a double from a steady clock, so a change of the wall clock during a round
// cannot skew the timings.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each round first wipes the local folder and the state database, so the pass always starts empty
// and has the one file to fetch; only sync_pass_core is timed, not the set-up. A failed set-up or
// a pass that did not download exactly one file ends the bench with exit code 1.
double pass_seconds(const std::string& url, const fs::path& work) {
    std::error_code ec;
    fs::remove_all(work / "local", ec);
    fs::remove_all(work / "state", ec);
    fs::create_directories(work / "local");
    auto db = state::state_db_open(work / "state" / "state.db");
    auto client = webdav::webdav_client_new(url, WebDavServer::kUser, WebDavServer::kPassword);
    if (!db.ok() || !client.ok()) {
        std::fprintf(stderr, "set-up failed\n");
        std::exit(1);
    }
    sync::PassContext ctx;
    ctx.client = *client;
    ctx.root = work / "local";
    ctx.zone = "/Z";
    ctx.device_name = "banc";
    // The owner is built from the same user, base URL and zone as the client, with the password
    // given only as its short hash.
    ctx.owner = sync::Owner{WebDavServer::kUser, client->base_url, "/Z", sync::short_sha256_hex(WebDavServer::kPassword)};
    ctx.db = *db;
    auto t0 = std::chrono::steady_clock::now();
    auto s = sync::sync_pass_core(ctx);
    const double took = seconds_since(t0);
    if (!s.ok() || s->downloaded != 1) {
        std::fprintf(stderr, "pass failed: %s\n", s.ok() ? "nothing downloaded" : s.error().message().c_str());
        std::exit(1);
    }
    return took;
}

// For five rounds this sorts a copy and returns element 2, the middle value; the best round comes
// from min_element at the print.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    // The pass's log lines are kept off stdout so the bench's own lines stay readable.
    log::LogSettings ls;
    ls.to_stdout = false;
    (void)log::init(ls);
    WebDavServer dav;
    fs::create_directories(dav.root() / "Z");
    make_file(dav.root() / "Z" / "gros.bin", mib);
    dav.fix_ownership();
    homvale::testing::TempDir work("homvale-pass-download");
    const std::string file_url = dav.url() + "/Z/gros.bin";
    curl_seconds(file_url);  // the drive's file in the page cache
    std::vector<double> pass, curl;
    // Curl and the pass take turns within each round, so both see the same machine conditions over
    // the run.
    for (int round = 0; round < 5; ++round) {
        curl.push_back(curl_seconds(file_url));
        pass.push_back(pass_seconds(dav.url(), work.path()));
    }
    // Rates are MiB over the median seconds: 1024 MiB in a median of 2.0 s prints 512 MiB/s.
    const double mb = static_cast<double>(mib);
    std::printf("file: %zu MiB\n", mib);
    std::printf("curl -o /dev/null: median %.2f s (best %.2f s, %.0f MiB/s)\n", median(curl),
                *std::min_element(curl.begin(), curl.end()), mb / median(curl));
    std::printf("pass (written, flushed, renamed): median %.2f s (best %.2f s, %.0f MiB/s)\n", median(pass),
                *std::min_element(pass.begin(), pass.end()), mb / median(pass));
    return 0;
}
