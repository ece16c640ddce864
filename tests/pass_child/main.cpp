// One sync pass in a process of its own, for tests that kill it or run two at once.
//
//   HOMVALE_TOKEN=... homvale-test-pass URL USER ZONE LOCAL_FOLDER STATE_DB [--no-dac]
//
// Prints "ok <conflicts>" or "error <message>" and exits 0 or 1. With --no-dac a process run as
// root drops its power to read and write past permission bits, as a user's process has none.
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: HOMVALE_TOKEN=... %s URL USER ZONE LOCAL_FOLDER STATE_DB [--no-dac]\n", argv[0]);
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
    auto result = sync::sync_pass_core(ctx);
    if (result.ok())
        std::printf("ok %zu\n", result->conflicts.size());
    else
        std::printf("error %s\n", result.error().message().c_str());
    std::fflush(stdout);
    log::shutdown();
    return result.ok() ? 0 : 1;
}
