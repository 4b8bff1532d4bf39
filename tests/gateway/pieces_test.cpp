#include "gateway/pieces.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/twin_inputs.h"

namespace {

// The scan for markers goes 64 and 16 bytes at a time: a marker at every
// position of texts around those lengths, behind a lone '!' and '_', is found
// where it begins, and one that begins at the limit or runs past the text's
// end is not.
TEST(FindMarker, FindsWhereAMarkerBeginsAtEveryPosition)
{
    for (std::string_view marker : {"<!--", "__CHARSET__"}) {
        for (std::size_t size : {16, 63, 64, 65, 80, 127, 128, 129, 200}) {
            for (std::size_t at = 0; at + marker.size() <= size; ++at) {
                std::string text(size, 'x');
                text.replace(at, marker.size(), marker);
                if (at >= 2)
                    text.replace(at - 2, 2, "!_");
                EXPECT_EQ(find_marker(text, size), at) << marker << " " << size << " " << at;
                EXPECT_EQ(find_marker(text, at), std::string_view::npos) << marker << " " << size << " " << at;
                std::string_view cut(text.data(), at + marker.size() - 1);
                EXPECT_EQ(find_marker(cut, cut.size()), std::string_view::npos) << marker << " " << size << " " << at;
            }
        }
    }
}

// The vectors and the bytes find the same first '!' or '_' from every
// position, whatever the length, the alignment and how many there are.
TEST(FindMarkerByte, VectorsAndBytesFindTheFirstMarkerByteFromEveryPosition)
{
    const std::string other = bytes_except("!_");
    const std::vector<ByteMix> mixes{
        {"none", other, "", 0},
        {"one in fifty", other, "!_", 2},
        {"one in two", other, "!_", 50},
    };
    for_each_twin_input(mixes, [&](const TwinInput &input) {
        if (::testing::Test::HasFailure())
            return;
        for (std::size_t from = 0; from <= input.bytes.size(); ++from) {
            std::size_t expected = std::min(input.bytes.find_first_of("!_", from), input.bytes.size());
            EXPECT_EQ(find_marker_byte(input.bytes, from), expected) << input.label << ", from " << from;
            EXPECT_EQ(find_marker_byte_scalar(input.bytes, from), expected) << input.label << ", from " << from;
            for (Vectors vectors : processor_vector_sets())
                EXPECT_EQ(find_marker_byte_with(vectors, input.bytes, from), expected)
                    << input.label << ", from " << from << ", vectors " << static_cast<int>(vectors);
        }
    });
}

}  // namespace
