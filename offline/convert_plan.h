// What tessaline convert decides for a file before it writes a byte of it:
// the encoding it is converted from and why, or that it is left as it is,
// because converting it could only damage it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "encodings/registry.h"
#include "gateway/declarations.h"

// Why the encoding a file is converted from is that one.
enum class FromBasis : std::uint8_t {
    declared,    // its own declaration (--declared)
    given,       // -f
    ascii_only,  // it holds ASCII alone, which reads the same in every encoding
};

// Why a file is left as it is.
enum class LeftBecause : std::uint8_t {
    not_left,
    undeclared,    // --declared, it declares nothing known, and there is no -f
    utf8_already,  // into UTF-8, and it is UTF-8 already: converting it would encode it twice
    not_utf8,      // it declares UTF-8 and is not: its bytes would become spaces
    same_bytes,    // its conversion is the very bytes it holds
};

// What the command asks of every file.
struct PlanRules {
    EncodingId from;      // -f, or none
    EncodingId to;
    bool       declared;  // a file's own declaration decides
    bool       counted;   // its characters are counted (for a dry run) whatever the encodings
};

struct FilePlan {
    EncodingId       from;           // what it is converted from (when not left)
    FromBasis        basis;
    LeftBecause      left;
    HeadDeclarations head;           // the declarations of its head
    bool             scanned;        // its bytes were all read for what follows
    bool             utf8;           // they are well-formed UTF-8
    std::uint64_t    outside_ascii;  // its characters outside ASCII (bytes, for a file that is not UTF-8)
};

// A file's head, and all of its bytes where the encodings need them, read
// with pread so that its offset stays at 0: false (errno) when a read failed.
bool plan_file(int fd, bool html, const PlanRules &rules, FilePlan &plan);

// The plan for an input that cannot be read twice (a pipe): the encoding
// that -f gives, or undeclared without one.
FilePlan plan_for_stream(const PlanRules &rules);

// Whether the bytes of a text are well-formed UTF-8 and how many characters
// outside ASCII they hold, as a file is read block by block.
struct Utf8Scan {
    bool                     well_formed = true;
    std::uint64_t            sequences = 0;   // characters outside ASCII, when well-formed
    std::uint64_t            high_bytes = 0;  // bytes from 0x80 up
    std::size_t              held = 0;        // the start of a sequence the last block ended in
    std::array<unsigned char, 4> carry{};
};

void scan_utf8(Utf8Scan &scan, std::string_view bytes);
// The end of the text: a sequence left unfinished is not well-formed.
void finish_utf8_scan(Utf8Scan &scan);

// Why a file is left, as the end of a sentence ("it is UTF-8 already").
std::string_view left_reason(LeftBecause left);
// True when leaving it is something the user must see to (the exit status says so).
bool left_needs_a_look(LeftBecause left);
