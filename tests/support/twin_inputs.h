// Inputs on which a routine that uses the processor's vectors is checked
// against its scalar twin: every length from 0 to 100 and a few that span
// several vectors, each at random offsets from a 64-byte boundary, with its
// bytes drawn from each of a few mixes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "encodings/vectors.h"

// How the bytes of an input are drawn: each is one of `rare` with a chance of
// rare_percent in a hundred (when rare is not empty), else one of `common`.
struct ByteMix {
    std::string name;
    std::string common;
    std::string rare;
    unsigned    rare_percent;
};

// The bytes from first to last, both included.
std::string byte_range(unsigned first, unsigned last);
// Every byte but those in `left_out`.
std::string bytes_except(std::string_view left_out);

// Bytes that end where their allocation ends, so that AddressSanitizer sees
// a read past them; the allocation begins on a 64-byte boundary, `offset`
// bytes before them.
struct PlacedBytes {
    std::size_t offset;
    std::size_t length;
    std::unique_ptr<char[], void (*)(char *)> storage;

    PlacedBytes(std::size_t offset, std::size_t length);
    char *data() { return storage.get() + offset; }
    std::string_view view() const { return {storage.get() + offset, length}; }
};

struct TwinInput {
    std::string      label;   // mix, length and offset, for a failure's message
    std::size_t      offset;  // of bytes from a 64-byte boundary
    std::string_view bytes;
};

// Every set of vectors this processor has, none first: each loop is checked
// on the processor that runs the tests.
std::vector<Vectors> processor_vector_sets();

// Calls check with every input, drawn from each mix in turn; the draws are
// the same in every run.
void for_each_twin_input(const std::vector<ByteMix> &mixes, const std::function<void(const TwinInput &)> &check);
