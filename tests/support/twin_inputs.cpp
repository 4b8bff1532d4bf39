/*
 * Generates reproducible byte strings for comparing vector loops with scalar ones. For each mix,
 * every listed length is placed at several offsets, filled from one seeded generator and handed to
 * the caller's check as a view with a label. The other functions supply what a test needs around
 * that: the vector sets to try and the byte sets from which mixes are made.
 */
#include "support/twin_inputs.h"

#include <array>
#include <cstring>
#include <random>

namespace {

constexpr std::size_t longest_every_length = 100;
// Lengths past one vector's worth and its tail, in bytes.
constexpr std::array<std::size_t, 6> longer_lengths{127, 128, 129, 255, 256, 1000};
constexpr std::size_t offsets_per_length = 4;
constexpr std::size_t vector_boundary = 64;

std::vector<std::size_t> twin_lengths()
{
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= longest_every_length; ++n)
        lengths.push_back(n);
    lengths.insert(lengths.end(), longer_lengths.begin(), longer_lengths.end());
    return lengths;
}

// Storage from the aligned operator new[] has to go back through the matching aligned delete,
// which unique_ptr's default deleter would not call here.
void release_aligned(char *bytes)
{
    ::operator delete[](bytes, std::align_val_t{vector_boundary});
}

}  // namespace

std::vector<Vectors> processor_vector_sets()
{
    std::vector<Vectors> sets;
    for (Vectors v : {Vectors::none, Vectors::avx2, Vectors::avx512}) {
        // Relies on Vectors being ordered, each set comparing greater than those it extends.
        if (v <= processor_vectors())
            sets.push_back(v);
    }
    return sets;
}

std::string byte_range(unsigned first, unsigned last)
{
    std::string bytes;
    // The counter is wider than a byte, so last = 255 ends the loop instead of wrapping to 0.
    for (unsigned b = first; b <= last; ++b)
        bytes += static_cast<char>(b);
    return bytes;
}

std::string bytes_except(std::string_view left_out)
{
    std::string bytes;
    for (unsigned b = 0; b < 256; ++b) {
        if (left_out.find(static_cast<char>(b)) == std::string_view::npos)
            bytes += static_cast<char>(b);
    }
    return bytes;
}

PlacedBytes::PlacedBytes(std::size_t offset_, std::size_t length_)
    : offset(offset_), length(length_),
      storage(static_cast<char *>(::operator new[](offset_ + length_, std::align_val_t{vector_boundary})),
              release_aligned)
{
    // The bytes in front of the input are zeroed too, so the whole allocation holds defined
    // values.
    std::memset(storage.get(), 0, offset + length);
}

void for_each_twin_input(const std::vector<ByteMix> &mixes, const std::function<void(const TwinInput &)> &check)
{
    // One generator serves all mixes, so adding a mix or a length changes the draws of those after
    // it.
    std::mt19937 random(20240611);
    for (const ByteMix &mix : mixes) {
        // common must not be empty: its size less one would wrap to the largest size_t. An empty
        // rare is allowed for below.
        std::uniform_int_distribution<std::size_t> common(0, mix.common.size() - 1);
        std::uniform_int_distribution<std::size_t> rare(0, mix.rare.empty() ? 0 : mix.rare.size() - 1);
        std::uniform_int_distribution<unsigned> percent(0, 99);
        std::uniform_int_distribution<std::size_t> offset(0, vector_boundary - 1);
        for (std::size_t length : twin_lengths()) {
            for (std::size_t k = 0; k < offsets_per_length; ++k) {
                // The first placement is exactly on the boundary; the other three draw an offset
                // from 0 to 63.
                PlacedBytes placed(k == 0 ? 0 : offset(random), length);
                for (std::size_t i = 0; i < length; ++i) {
                    // percent gives 0 to 99, so a rare_percent of 5 accepts 0 to 4, five values in
                    // a hundred; 0 accepts none and 100 accepts all.
                    bool is_rare = !mix.rare.empty() && percent(random) < mix.rare_percent;
                    placed.data()[i] = is_rare ? mix.rare[rare(random)] : mix.common[common(random)];
                }
                // The view dies with placed at the end of this round, so check must not keep it.
                check({mix.name + ", " + std::to_string(length) + " bytes at offset " +
                           std::to_string(placed.offset),
                       placed.offset, placed.view()});
            }
        }
    }
}
