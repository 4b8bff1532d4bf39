// Encoding names and letter translation. Input: a source and a target byte
// (each an encoding, or none), then a text that is looked up as a name and
// translated.
//
// What must hold:
// - find_encoding gives the encoding of the first alias that the name holds
//   exactly or equals with ASCII letters folded, and none only when no alias
//   does; the code name of what it found finds the same encoding again;
// - translate_text refuses (and changes nothing) exactly for an ASCII or no
//   source and for no target; otherwise every byte below 0x80 stays, every
//   byte of the source row becomes the target row's byte at its position (the
//   later position where a byte stands twice), every other byte becomes a
//   space, and no byte becomes zero; the same pair twice, and a second pair
//   after it, give what a fresh table gives.
#include <string>
#include <vector>

#include "encodings/letter_table.h"
#include "encodings/registry.h"
#include "encodings/translation.h"
#include "fuzz/fuzz_input.h"
#include "request/request.h"

namespace {

EncodingId encoding_of(std::size_t choice)
{
    return choice < encoding_count ? static_cast<EncodingId>(choice) : EncodingId::none;
}

bool alias_matches(std::string_view name, const EncodingAlias &alias)
{
    return name.find(alias.name) != std::string_view::npos || equal_nocase(name, alias.name);
}

void check_name(std::string_view name)
{
    std::vector<char> copy(name.begin(), name.end());  // exactly as long as the name
    EncodingId found = find_encoding(std::string_view(copy.data(), copy.size()));
    EncodingId expected = EncodingId::none;
    if (!name.empty()) {
        for (const EncodingAlias &alias : encoding_aliases) {
            if (alias_matches(name, alias)) {
                expected = alias.id;
                break;
            }
        }
    }
    FUZZ_CHECK(found == expected);
    if (found != EncodingId::none)
        FUZZ_CHECK(find_encoding(labels_of(found).code_name) == found);
}

// What a byte becomes, from the rows themselves.
unsigned char expected_byte(unsigned char b, EncodingId source, EncodingId target)
{
    if (b < 0x80 || source == target)
        return b;
    unsigned char result = ' ';
    const LetterRow &from = letter_rows[index_of(source)];
    for (std::size_t p = 0; p < letter_positions; ++p)
        if (from[p] == b)
            result = letter_rows[index_of(target)][p];
    return result;
}

void check_translation(std::string_view text, EncodingId source, EncodingId target)
{
    std::vector<char> converted(text.begin(), text.end());
    int result = translate_text(std::span<char>(converted), source, target);
    bool refused = source == EncodingId::none || source == EncodingId::ascii || target == EncodingId::none;
    if (refused) {
        FUZZ_CHECK(result == -1);
        FUZZ_CHECK(std::string_view(converted.data(), converted.size()) == text);
        return;
    }
    FUZZ_CHECK(result == 0);
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char in = static_cast<unsigned char>(text[i]);
        unsigned char out = static_cast<unsigned char>(converted[i]);
        FUZZ_CHECK(out == expected_byte(in, source, target));
        FUZZ_CHECK((out == 0) == (in == 0));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    std::string_view data(reinterpret_cast<const char *>(bytes), size);
    EncodingId source = encoding_of(take_choice(data, encoding_count + 1));
    EncodingId target = encoding_of(take_choice(data, encoding_count + 1));
    check_name(data);
    check_name(up_to_zero(data));
    check_translation(data, source, target);
    check_translation(data, source, target);  // from the cached table
    check_translation(data, target, source);  // a rebuilt one
    // The text from each of its first 16 bytes on, so that the word-at-a-time
    // copy meets every alignment and every short tail.
    for (std::size_t start = 0; start < std::min<std::size_t>(data.size(), 16); ++start)
        check_translation(data.substr(start), source, target);
    return 0;
}
