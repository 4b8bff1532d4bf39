// The walk of a page's markup with the processor's vectors against the walk
// byte by byte: the same stops in the same states, and with a watch for the
// directives' markers the same first marker, at every length and offset.
#include "gateway/markup_scan.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encodings/conversion.h"
#include "gateway/pieces.h"
#include "support/twin_inputs.h"

namespace {

// Where a walk stopped, in which state, and what its watch found.
struct WalkStop {
    std::size_t at;
    ScanState   state;
    bool operator==(const WalkStop &) const = default;
};

struct WalkTrace {
    std::vector<WalkStop> stops;
    std::size_t           found = std::string_view::npos;
    std::size_t           found_piece = 0;
    bool operator==(const WalkTrace &) const = default;
};

// Walks text to its end as the gateway does, stepping into each tag the walk
// stops at, until a watch's first marker stops it.
WalkTrace trace(Vectors vectors, std::string_view text, bool watched)
{
    const Conversion conversion = conversion_between(EncodingId::cp1250, EncodingId::ascii);
    MarkupScan scan;
    start_scan(scan);
    MarkerWatch watch = watch_markers(text, 0, text.size());
    WalkTrace trace;
    for (std::size_t at = 0; at < text.size();) {
        at = walk_markup_with(vectors, scan, text, at, text.size(), conversion, true, '\0', watched ? &watch : nullptr);
        trace.stops.push_back({at, scan.state});
        if (at >= text.size() || (watched && watch.found != std::string_view::npos && at >= watch.found_piece))
            break;
        enter_tag(scan);
        ++at;
    }
    trace.found = watch.found;
    trace.found_piece = watch.found_piece;
    return trace;
}

std::string shown(const WalkTrace &trace)
{
    std::string out = "found " + std::to_string(trace.found) + " in the piece at " + std::to_string(trace.found_piece);
    for (const WalkStop &stop : trace.stops)
        out += ", " + std::to_string(stop.at) + ":" + std::to_string(static_cast<int>(stop.state));
    return out;
}

// Markup dense enough that every block holds tags of one letter, link tags,
// comments, raw text, attributes and markers, with prose and letters of
// CP1250 between them.
const std::vector<ByteMix> markup_mixes{
    {"short tags", "<<<</ppppbB>>>>  xx\n", "aAi!-_=\"'\xe8\x80", 4},
    {"every context", "<>/!-_=\"' \nxpasAFIL\xe8\x80", "", 0},
    {"prose", byte_range(0x20, 0x7e) + "\xe8\xe1\n", "<>/_!", 10},
};

TEST(WalkMarkup, VectorsAndBytesStopAtTheSamePlacesInTheSameStates)
{
    for_each_twin_input(markup_mixes, [](const TwinInput &input) {
        if (::testing::Test::HasFailure())
            return;
        for (bool watched : {false, true}) {
            WalkTrace bytes = trace(Vectors::none, input.bytes, watched);
            for (Vectors vectors : processor_vector_sets()) {
                WalkTrace walked = trace(vectors, input.bytes, watched);
                EXPECT_EQ(walked, bytes) << input.label << (watched ? ", watched" : "") << ", vectors "
                                         << static_cast<int>(vectors) << "\n  vectors: " << shown(walked)
                                         << "\n  bytes:   " << shown(bytes);
            }
        }
    });
}

// With a watch the walk finds the first marker, as find_marker does, however
// the tags around it begin and end.
TEST(WalkMarkup, AWatchFindsTheFirstMarkerAsTheScanForMarkersDoes)
{
    for_each_twin_input(markup_mixes, [](const TwinInput &input) {
        if (::testing::Test::HasFailure())
            return;
        for (Vectors vectors : processor_vector_sets()) {
            WalkTrace walked = trace(vectors, input.bytes, true);
            std::size_t first = find_marker(input.bytes, input.bytes.size());
            if (walked.found == std::string_view::npos) {
                // The walk went to the end, or stopped where no marker is.
                EXPECT_TRUE(first == std::string_view::npos) << input.label << ": " << shown(walked);
            } else {
                EXPECT_EQ(walked.found, first) << input.label << ": " << shown(walked);
            }
        }
    });
}

}  // namespace
