// Preloaded into the program by end-to-end tests: reads of a file of a given name fail with
// EIO, or wait while a gate file exists, once they reach a given offset. Nothing else changes.
//   HOMVALE_READ_FAULT="coupe.png@1048576:eio,lent.pdf@262144:gate"
// The gate of a file is the same path with ".gate" added; a read waits for it at most a minute.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

struct Rule {
    char name[256];
    off_t offset;
    bool gate;
};

Rule rules[8];
int rule_count = 0;
pthread_once_t parsed = PTHREAD_ONCE_INIT;

void parse() {
    const char* spec = getenv("HOMVALE_READ_FAULT");
    if (!spec) return;
    char copy[2048];
    snprintf(copy, sizeof copy, "%s", spec);
    char* save = nullptr;
    for (char* item = strtok_r(copy, ",", &save); item && rule_count < 8; item = strtok_r(nullptr, ",", &save)) {
        char* at = strchr(item, '@');
        char* colon = at ? strchr(at, ':') : nullptr;
        if (!at || !colon) continue;
        Rule& r = rules[rule_count++];
        snprintf(r.name, sizeof r.name, "%.*s", static_cast<int>(at - item), item);
        r.offset = static_cast<off_t>(strtoll(at + 1, nullptr, 10));
        r.gate = strcmp(colon + 1, "gate") == 0;
    }
}

using ReadFn = ssize_t (*)(int, void*, size_t);

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t count) {
    static ReadFn real = reinterpret_cast<ReadFn>(dlsym(RTLD_NEXT, "read"));
    pthread_once(&parsed, parse);
    if (rule_count == 0 || count == 0) return real(fd, buf, count);
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t len = readlink(link, path, sizeof path - 1);
    if (len <= 0) return real(fd, buf, count);
    path[len] = '\0';
    const char* slash = strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    for (int i = 0; i < rule_count; ++i) {
        const Rule& r = rules[i];
        if (strcmp(base, r.name) != 0) continue;
        off_t pos = lseek(fd, 0, SEEK_CUR);
        if (pos < 0) break;
        if (pos < r.offset) {
            // Up to the offset at most, as a failing disk gives what it read before failing.
            if (static_cast<off_t>(pos + count) > r.offset) count = static_cast<size_t>(r.offset - pos);
            return real(fd, buf, count);
        }
        if (!r.gate) {
            errno = EIO;
            return -1;
        }
        char gate[PATH_MAX + 8];
        snprintf(gate, sizeof gate, "%s.gate", path);
        for (int waited = 0; waited < 6000 && access(gate, F_OK) == 0; ++waited) usleep(10000);
        break;
    }
    return real(fd, buf, count);
}
