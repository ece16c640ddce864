// Runs the real pass once, as the application does, against a given drive, zone, local folder and
// state database, and prints one JSON line: outcome, summary, event counts, elapsed time, peak memory.
//
//   HOMVALE_TOKEN=... sync_pass_bench URL USER ZONE LOCAL_FOLDER STATE_DB [DEVICE_NAME]
//   sync_pass_bench --propfind-body   (the listing body, for measuring curl with the same one)
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>
#include <mutex>

#include <nlohmann/json.hpp>

#include "shell/plugins/log.hpp"
#include "state/state_db.hpp"
#include "sync/events.hpp"
#include "sync/owner.hpp"
#include "sync/pass.hpp"
#include "webdav/client.hpp"

namespace {

using namespace homvale;

// Counts what a page would have been sent.
class CountingEvents : public sync::SyncEvents {
public:
    void activity(sync::SyncActivity a) override {
        std::lock_guard lock(mutex_);
        ++by_kind_[std::string(sync::activity_kind_text(a.kind))];
    }
    void progress(sync::SyncProgress) override { ++progress_; }
    nlohmann::ordered_json counts() {
        std::lock_guard lock(mutex_);
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        for (const auto& [k, n] : by_kind_) j[k] = n;
        j["progress"] = progress_.load();
        return j;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::uint64_t> by_kind_;
    std::atomic<std::uint64_t> progress_{0};
};

long peak_rss_kib() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--propfind-body") {
        std::fwrite(webdav::kPropfindBody.data(), 1, webdav::kPropfindBody.size(), stdout);
        return 0;
    }
    if (argc < 6) {
        std::fprintf(stderr, "usage: HOMVALE_TOKEN=... %s URL USER ZONE LOCAL_FOLDER STATE_DB [DEVICE_NAME]\n", argv[0]);
        return 2;
    }
    const char* token = std::getenv("HOMVALE_TOKEN");
    if (token == nullptr) {
        std::fprintf(stderr, "HOMVALE_TOKEN is not set\n");
        return 2;
    }
    // The application's log level; its lines go to a file only when HOMVALE_BENCH_LOG_DIR is set,
    // so standard output holds the one JSON line.
    log::LogSettings ls;
    ls.to_stdout = false;
    if (const char* dir = std::getenv("HOMVALE_BENCH_LOG_DIR")) ls.directory = dir;
    (void)log::init(ls);

    auto client = webdav::webdav_client_new(argv[1], argv[2], token);
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().message().c_str());
        return 1;
    }
    auto db = state::state_db_open(argv[5]);
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().message().c_str());
        return 1;
    }
    auto events = std::make_shared<CountingEvents>();
    sync::PassContext ctx;
    ctx.client = *client;
    ctx.root = argv[4];
    ctx.zone = argv[3];
    ctx.device_name = argc > 6 ? argv[6] : "banc";
    ctx.owner = sync::Owner{ctx.client.username, ctx.client.base_url, ctx.zone, sync::short_sha256_hex(token)};
    ctx.db = *db;
    ctx.events = events;
    sync::PassTimings timings;
    ctx.timings = &timings;

    const auto start = std::chrono::steady_clock::now();
    auto result = sync::sync_pass_core(ctx);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

    nlohmann::ordered_json out;
    out["outcome"] = result.ok() ? std::string("ok") : result.error().message();
    if (result.ok()) {
        const auto& s = *result;
        out["summary"] = {{"conflicts", s.conflicts.size()}, {"downloaded", s.downloaded}, {"uploaded", s.uploaded},
                          {"moved", s.moved},  {"removed", s.removed}, {"pushed", s.pushed}, {"analysing", s.analysing}};
    } else {
        out["summary"] = nullptr;
    }
    out["counts"] = events->counts();
    out["elapsed_ms"] = ms.count();
    out["phases_ms"] = {{"marker", timings.marker},         {"remote_walk", timings.remote_walk},
                        {"local_walk", timings.local_walk}, {"rows", timings.rows},
                        {"plan", timings.plan},             {"execute", timings.execute}};
    out["listings"] = timings.listings;
    out["peak_rss_mb"] = static_cast<double>(peak_rss_kib()) / 1024.0;
    std::printf("%s\n", out.dump().c_str());
    return result.ok() ? 0 : 1;
}
