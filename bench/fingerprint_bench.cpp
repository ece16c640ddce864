// The cost of the content fingerprint per GiB hashed: fed in the chunks a download hands over
// (16 KiB) and an upload reads (4 KiB), and read again from a file in the page cache, as the last
// check does for a file whose metadata moved. Median of five rounds each.
// Usage: fingerprint_bench [MiB]   (default 1024)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "sync/fingerprint.hpp"

namespace {

using homvale::sync::Fingerprint;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <class Fn>
double median_seconds(Fn&& fn) {
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return median(runs);
}

volatile std::uint64_t sink = 0;

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + (i >> 11));
    const double gib = static_cast<double>(mib) / 1024.0;
    auto report = [&](const char* what, double s) {
        std::printf("%-40s %6.3f s per GiB (%5.1f GiB/s)\n", what, s / gib, gib / s);
    };
    for (std::size_t chunk : {std::size_t{16384}, std::size_t{4096}}) {
        const double s = median_seconds([&] {
            Fingerprint print;
            for (std::size_t m = 0; m < mib; ++m)
                for (std::size_t at = 0; at < block.size(); at += chunk)
                    print.add(std::string_view(block.data() + at, chunk));
            sink = sink + print.value();
        });
        report(chunk == 16384 ? "in 16 KiB chunks (download):" : "in 4 KiB chunks (upload):", s);
    }
    homvale::testing::TempDir dir("homvale-fingerprint-bench");
    const auto file = dir.path() / "gros.bin";
    {
        std::FILE* f = std::fopen(file.c_str(), "wb");
        for (std::size_t m = 0; m < mib; ++m) std::fwrite(block.data(), 1, block.size(), f);
        std::fclose(f);
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    (void)homvale::sync::fingerprint_file(fd, file);  // into the page cache
    const double s = median_seconds([&] {
        auto print = homvale::sync::fingerprint_file(fd, file);
        if (!print) std::exit(1);
        sink = sink + *print;
    });
    ::close(fd);
    report("read again from the page cache:", s);
    return 0;
}
