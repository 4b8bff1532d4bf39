// The floor under a request for a large document: what reading it, and
// translating or encoding it, costs in one process that does nothing else.
// Each pass goes through the document in 64 KiB blocks, as the gateway
// does, either from the file with read(2) (the kernel's copy out of the page
// cache, which cat pays too) or from a copy already in memory (a memcpy in
// place of the read), into one 64 KiB output buffer, written to /dev/null
// when full. The passes take turns, so that a drift of the machine's load
// moves them alike. Not part of Tessaline; scripts/bench runs it.
//
//   copy_floor FILE [ROUNDS]
//
// Prints, for each pass, the median time over the rounds and its rate.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "encodings/translation.h"
#include "encodings/utf8.h"

namespace {

constexpr std::size_t block_bytes = 64 * 1024;
alignas(64) std::array<char, block_bytes> block;
alignas(64) std::array<char, block_bytes> output;

enum class Source { file, memory };
enum class Work { none, translate, encode };

struct Pass {
    const char *name;
    Source      source;
    Work        work;
};

constexpr Pass passes[] = {
    {"read(2) alone (the copy cat makes)", Source::file, Work::none},
    {"read(2), translate, write /dev/null", Source::file, Work::translate},
    {"read(2), encode UTF-8, write /dev/null", Source::file, Work::encode},
    {"in memory: copy alone", Source::memory, Work::none},
    {"in memory: copy, translate, write /dev/null", Source::memory, Work::translate},
    {"in memory: copy, encode UTF-8, write /dev/null", Source::memory, Work::encode},
};

struct Context {
    const char        *path;
    std::string        document;
    int                null_fd;
    const TranslationMap *map;
    const Utf8Map     *utf8;
};

// Writes what the output buffer holds to /dev/null.
void flush(const Context &c, std::size_t &used)
{
    if (used > 0 && ::write(c.null_fd, output.data(), used) < 0)
        std::exit(1);
    used = 0;
}

void work_on(const Context &c, Work work, std::size_t n, std::size_t &used)
{
    if (work == Work::translate) {
        if (block_bytes - used < n)
            flush(c, used);
        translate_bytes(*c.map, block.data(), output.data() + used, n);
        used += n;
    } else if (work == Work::encode) {
        // As the gateway does: as much as the free room can take, until it is full.
        for (std::size_t done = 0; done < n;) {
            if (block_bytes - used < utf8_room_for(1))
                flush(c, used);
            std::size_t take = std::min((block_bytes - used - 1) / utf8_bytes_per_byte, n - done);
            used += encode_utf8(*c.utf8, {block.data() + done, take}, output.data() + used);
            done += take;
        }
    }
}

double run(const Context &c, const Pass &pass)
{
    auto start = std::chrono::steady_clock::now();
    std::size_t used = 0;
    if (pass.source == Source::file) {
        int fd = ::open(c.path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            std::exit(1);
        for (ssize_t n; (n = ::read(fd, block.data(), block.size())) > 0;)
            work_on(c, pass.work, static_cast<std::size_t>(n), used);
        ::close(fd);
    } else {
        for (std::size_t at = 0; at < c.document.size(); at += block_bytes) {
            std::size_t n = std::min(block_bytes, c.document.size() - at);
            std::memcpy(block.data(), c.document.data() + at, n);
            work_on(c, pass.work, n, used);
        }
    }
    flush(c, used);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        std::fputs("usage: copy_floor FILE [ROUNDS]\n", stderr);
        return 2;
    }
    Context c{argv[1], {}, ::open("/dev/null", O_WRONLY | O_CLOEXEC),
              conversion_for(EncodingId::cp1250, EncodingId::iso8859_2), utf8_map_for(EncodingId::cp1250)};
    const int rounds = argc == 3 ? std::max(1, std::atoi(argv[2])) : 40;
    if (FILE *f = std::fopen(c.path, "rb")) {
        char buffer[1 << 16];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            c.document.append(buffer, n);
        std::fclose(f);
    }
    if (c.document.empty() || c.null_fd < 0) {
        std::fprintf(stderr, "copy_floor: cannot read %s\n", c.path);
        return 1;
    }
    constexpr std::size_t count = std::size(passes);
    std::vector<std::vector<double>> times(count);
    for (int r = -2; r < rounds; ++r) {
        for (std::size_t k = 0; k < count; ++k) {
            std::size_t p = (k + static_cast<std::size_t>(r + 2)) % count;  // a different order each round
            double ms = run(c, passes[p]);
            if (r >= 0)
                times[p].push_back(ms);
        }
    }
    for (std::size_t p = 0; p < count; ++p) {
        std::sort(times[p].begin(), times[p].end());
        double median = times[p][times[p].size() / 2];
        std::printf("%-48s %8.2f ms %7.2f GB/s\n", passes[p].name, median, c.document.size() / median / 1e6);
    }
    return 0;
}
