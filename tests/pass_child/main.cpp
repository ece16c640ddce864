// One sync pass in a process of its own, for tests that kill it or run two at once.
//
//   HOMVALE_TOKEN=... homvale-test-pass URL USER ZONE LOCAL_FOLDER STATE_DB [--no-dac | --walk-plan]
//
// Prints "ok <conflicts>" or "error <message>" and exits 0 or 1. With --no-dac a process run as
// root drops its power to read and write past permission bits, as a user's process has none.
// With --walk-plan it only walks the drive and plans from it twice, as a first pass (nothing
// here, no rows) and as a pass with nothing to do (everything here and agreed), without touching
// the folder: "ok <entries> <first pass's items> <no-change pass's items>", then " | <why>" for
// each drive folder the walk left aside as a loop.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "shell/plugins/log.hpp"
#include "state/state_db.hpp"
#include "sync/events.hpp"
#include "sync/owner.hpp"
#include "sync/pass.hpp"
#include "sync/plan.hpp"
#include "webdav/client.hpp"

namespace {

using namespace homvale;

class NoEvents : public sync::SyncEvents {
public:
    void activity(sync::SyncActivity) override {}
    void progress(sync::SyncProgress) override {}
};

bool drop_dac_override() {
    if (::geteuid() != 0) return true;
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &head, data) != 0) return false;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) data[cap / 32].effective &= ~(1u << (cap % 32));
    return ::syscall(SYS_capset, &head, data) == 0;
}

// The walk and the two plans of --walk-plan, the first pass's freed before the second is built.
int walk_and_plan(const sync::PassContext& ctx) {
    auto walk = sync::walk_drive(ctx);
    if (!walk) {
        std::printf("error %s\n", walk.error().message().c_str());
        return 1;
    }
    sync::PlanInput input;
    input.zone = ctx.zone;
    input.remote = std::move(walk->entries);
    for (const auto& [key, _] : walk->looping) input.remote_looping.insert(key);
    std::size_t first = 0, idle = 0;
    {
        const sync::Plan plan = sync::build_plan(input);
        first = plan.files.size() + plan.folders.create_local.size();
    }
    // Shared keys, as the pass has them.
    input.local = sync::LocalListing(input.remote.pool());
    input.rows = sync::RowMap(input.remote.pool());
    for (const auto& [key, e] : input.remote) {
        const std::uint64_t size = e.size.value_or(0);
        const std::int64_t mtime = e.last_modified.value_or(0);
        const sync::LocalEntry here{e.is_dir ? 0 : size, e.is_dir ? 0 : static_cast<std::uint64_t>(mtime), e.is_dir};
        input.local.emplace(key, here, input.remote);
        sync::RowEntry row;
        row.is_dir = e.is_dir;
        if (!e.is_dir) {
            row.remote_size = row.local_size = static_cast<std::int64_t>(size);
            row.remote_mtime = row.local_mtime = mtime;
        }
        input.rows.emplace(key, row, input.remote);
    }
    const sync::Plan plan = sync::build_plan(input);
    idle = plan.files.size() + plan.folders.create_local.size() + plan.folders.create_remote.size();
    std::printf("ok %zu %zu %zu", input.remote.size(), first, idle);
    for (const auto& [key, why] : walk->looping) std::printf(" | %s", why.message().c_str());
    std::printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: HOMVALE_TOKEN=... %s URL USER ZONE LOCAL_FOLDER STATE_DB [--no-dac | --walk-plan]\n", argv[0]);
        return 2;
    }
    const char* token = std::getenv("HOMVALE_TOKEN");
    if (token == nullptr) return 2;
    if (argc > 6 && std::string_view(argv[6]) == "--no-dac" && !drop_dac_override()) {
        std::fprintf(stderr, "capset: %s\n", std::strerror(errno));
        return 2;
    }
    log::LogSettings ls;
    ls.to_stdout = false;
    if (const char* dir = std::getenv("HOMVALE_TEST_PASS_LOG_DIR")) ls.directory = dir;
    (void)log::init(ls);

    auto client = webdav::webdav_client_new(argv[1], argv[2], token);
    auto db = state::state_db_open(argv[5]);
    if (!client || !db) return 2;
    sync::PassContext ctx;
    ctx.client = *client;
    ctx.root = argv[4];
    ctx.zone = argv[3];
    ctx.device_name = "enfant";
    ctx.owner = sync::Owner{ctx.client.username, ctx.client.base_url, ctx.zone, sync::short_sha256_hex(token)};
    ctx.db = *db;
    ctx.events = std::make_shared<NoEvents>();
    if (argc > 6 && std::string_view(argv[6]) == "--walk-plan") {
        const int rc = walk_and_plan(ctx);
        std::fflush(stdout);
        log::shutdown();
        return rc;
    }
    auto result = sync::sync_pass_core(ctx);
    if (result.ok())
        std::printf("ok %zu\n", result->conflicts.size());
    else
        std::printf("error %s\n", result.error().message().c_str());
    std::fflush(stdout);
    log::shutdown();
    return result.ok() ? 0 : 1;
}
