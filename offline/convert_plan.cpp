#include "offline/convert_plan.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "encodings/utf8.h"

// A file is read for its plan in blocks of this size.
inline constexpr std::size_t plan_block_bytes = 256 * 1024;

// Reads up to n bytes at offset, as many as there are: the count, or -1.
static std::ptrdiff_t read_at(int fd, char *bytes, std::size_t n, off_t offset)
{
    std::size_t have = 0;
    while (have < n) {
        ssize_t got = ::pread(fd, bytes + have, n - have, offset + static_cast<off_t>(have));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        have += static_cast<std::size_t>(got);
    }
    return static_cast<std::ptrdiff_t>(have);
}

void scan_utf8(Utf8Scan &scan, std::string_view bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    std::size_t n = bytes.size(), at = 0;
    for (std::size_t i = 0; i < n; ++i)
        scan.high_bytes += p[i] >> 7;
    // The sequence the last block ended in, finished by this one's first bytes.
    while (scan.well_formed && scan.held > 0 && at < n) {
        scan.carry[scan.held++] = p[at++];
        int length = utf8_sequence_length(scan.carry.data(), scan.held);
        if (length == 0)
            continue;
        scan.well_formed = length > 0 && static_cast<std::size_t>(length) == scan.held;
        scan.sequences += scan.well_formed;
        scan.held = 0;
    }
    while (scan.well_formed && at < n) {
        if (p[at] < 0x80) {
            std::uint64_t eight = 0;
            if (n - at >= sizeof eight && (std::memcpy(&eight, p + at, sizeof eight), (eight & 0x8080808080808080u) == 0))
                at += sizeof eight;
            else
                ++at;
            continue;
        }
        int length = utf8_sequence_length(p + at, n - at);
        if (length == 0) {  // cut by the block's end
            scan.held = n - at;
            std::memcpy(scan.carry.data(), p + at, scan.held);
            return;
        }
        if (length < 0) {
            scan.well_formed = false;
            return;
        }
        ++scan.sequences;
        at += static_cast<std::size_t>(length);
    }
}

void finish_utf8_scan(Utf8Scan &scan)
{
    if (scan.held > 0)
        scan.well_formed = false;
    scan.held = 0;
}

// Where the file's bytes are read through: into UTF-8 (it may be UTF-8
// already), out of it (it may not be), when its encoding is not known (it
// may need none), and for a count.
static bool needs_scan(const PlanRules &rules, EncodingId from)
{
    return rules.counted || rules.to == EncodingId::utf8 || from == EncodingId::utf8 || from == EncodingId::none;
}

bool plan_file(int fd, bool html, const PlanRules &rules, FilePlan &plan)
{
    static std::array<char, plan_block_bytes> block;
    plan = {.from = rules.from, .basis = FromBasis::given, .left = LeftBecause::not_left, .head = {},
            .scanned = false, .utf8 = false, .outside_ascii = 0};
    std::ptrdiff_t n = read_at(fd, block.data(), declaration_head_bytes, 0);
    if (n < 0)
        return false;
    read_declarations(std::string_view(block.data(), static_cast<std::size_t>(n)), html, plan.head);
    if (rules.declared && plan.head.declared != EncodingId::none) {
        plan.from = plan.head.declared;
        plan.basis = FromBasis::declared;
    }
    if (!needs_scan(rules, plan.from))
        return true;
    // Bytes that are not UTF-8 settle everything but the count, which only a dry run lists.
    Utf8Scan scan;
    for (off_t at = 0; scan.well_formed || rules.counted; at += n) {
        n = read_at(fd, block.data(), block.size(), at);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        scan_utf8(scan, std::string_view(block.data(), static_cast<std::size_t>(n)));
    }
    finish_utf8_scan(scan);
    plan.scanned = true;
    plan.utf8 = scan.well_formed;
    plan.outside_ascii = scan.well_formed ? scan.sequences : scan.high_bytes;
    // Into UTF-8 from an encoding of one byte a character, text that is UTF-8
    // already would be encoded twice. A declaration of UTF-8 that the bytes
    // belie would turn them into spaces; UTF-8 asked for with -f is done as asked.
    if (rules.to == EncodingId::utf8 && plan.from != EncodingId::utf8 && scan.well_formed && scan.sequences > 0) {
        plan.left = LeftBecause::utf8_already;
    } else if (plan.from == EncodingId::none && scan.high_bytes == 0) {
        plan.from = EncodingId::utf8;  // ASCII: its declarations alone may change
        plan.basis = FromBasis::ascii_only;
    } else if (plan.from == EncodingId::none) {
        plan.left = LeftBecause::undeclared;
    } else if (plan.from == EncodingId::utf8 && plan.basis == FromBasis::declared && !scan.well_formed) {
        plan.left = LeftBecause::not_utf8;
    }
    return true;
}

FilePlan plan_for_stream(const PlanRules &rules)
{
    return {.from = rules.from, .basis = FromBasis::given,
            .left = rules.from == EncodingId::none ? LeftBecause::undeclared : LeftBecause::not_left,
            .head = {}, .scanned = false, .utf8 = false, .outside_ascii = 0};
}

std::string_view left_reason(LeftBecause left)
{
    switch (left) {
    case LeftBecause::undeclared: return "it declares no encoding this program knows, and no -f FROM gives one";
    case LeftBecause::utf8_already: return "it is UTF-8 already";
    case LeftBecause::not_utf8: return "it declares UTF-8, and it is not valid UTF-8";
    case LeftBecause::same_bytes: return "its conversion is the same bytes";
    case LeftBecause::not_left: break;
    }
    return "";
}

bool left_needs_a_look(LeftBecause left)
{
    return left == LeftBecause::undeclared || left == LeftBecause::not_utf8;
}
