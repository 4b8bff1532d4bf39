// Encoding names, letter translation and UTF-8. Input: a source and a
// target byte (each an encoding, or none), then a text that is looked up as
// a name, translated, written out as UTF-8 and read in as UTF-8.
//
// What must hold:
// - find_encoding gives the encoding of the first alias that the name holds
//   exactly or equals with ASCII letters folded, and none only when no alias
//   does; the code name of what it found finds the same encoding again;
// - translate_text refuses (and changes nothing) exactly for an ASCII, UTF-8
//   or no source and for a UTF-8 or no target; otherwise every byte below 0x80 stays, every
//   byte of the source row becomes the target row's byte at its position (the
//   later position where a byte stands twice), every other byte becomes a
//   space, and no byte becomes zero; the same pair twice, and a second pair
//   after it, give what a fresh table gives;
// - UTF-8 out of a source of one byte a character is well-formed, one
//   character for each byte: the table's, or a space;
// - UTF-8 in, in any shape (truncated, overlong, surrogates, above U+10FFFF,
//   lone continuation bytes, bytes that begin nothing), gives each
//   well-formed character as the target's letter byte, a space or (for a
//   UTF-8 target) itself, and every other byte as one space: never longer
//   than the input, every byte below 0x80 kept, well-formed for a UTF-8
//   target; cut into parts anywhere, with the carry, it gives the same.
#include <string>
#include <vector>

#include "encodings/encoding_names.h"
#include "encodings/letter_table.h"
#include "encodings/registry.h"
#include "encodings/translation.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/utf8_model.h"
#include "text/text.h"

namespace {

EncodingId encoding_of(std::size_t choice)
{
    return choice < encoding_count ? static_cast<EncodingId>(choice) : EncodingId::none;
}

bool alias_matches(std::string_view name, const EncodingName &alias)
{
    return name.find(alias.name) != std::string_view::npos || equal_nocase(name, alias.name);
}

void check_name(std::string_view name)
{
    std::vector<char> copy(name.begin(), name.end());  // exactly as long as the name
    EncodingId found = find_encoding(std::string_view(copy.data(), copy.size()));
    EncodingId expected = EncodingId::none;
    if (!name.empty()) {
        for (const EncodingName &alias : encoding_aliases) {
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
    bool refused = !is_byte_encoding(source) || source == EncodingId::ascii || !is_byte_encoding(target);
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

void check_utf8_out(std::string_view text, EncodingId source)
{
    const Utf8Map *map = utf8_map_for(source);
    FUZZ_CHECK((map == nullptr) == !is_byte_encoding(source));
    if (!map)
        return;
    std::vector<char> out(utf8_room_for(text.size()));
    std::size_t written = encode_utf8(*map, text, out.data());
    FUZZ_CHECK(written + 1 <= out.size());
    std::string_view utf8(out.data(), written);
    FUZZ_CHECK(model_well_formed(utf8));
    FUZZ_CHECK(utf8 == model_to_utf8(text, source));
}

// Decodes text in the parts that cuts (offsets, any order) make.
std::string decoded_in_parts(std::string_view text, EncodingId target, std::string_view cuts)
{
    Utf8Carry carry{};
    std::string out;
    std::size_t from = 0;
    for (std::size_t k = 0; k <= cuts.size(); ++k) {
        std::size_t end = k < cuts.size() ? std::min(text.size(), from + static_cast<unsigned char>(cuts[k]) % 8)
                                          : text.size();
        std::vector<char> room(end - from + carry.held);  // exactly the room promised
        std::size_t written = decode_utf8(text.substr(from, end - from), room.data(), carry,
                                          code_point_map_for(target));
        FUZZ_CHECK(written <= room.size());
        FUZZ_CHECK(carry.held <= utf8_carry_bytes);
        out.append(room.data(), written);
        from = end;
    }
    char rest[utf8_carry_bytes];
    out.append(rest, flush_utf8_carry(carry, rest));
    FUZZ_CHECK(carry.held == 0);
    return out;
}

void check_utf8_in(std::string_view text, EncodingId target)
{
    if (target == EncodingId::none)
        return;
    std::string whole = decoded_in_parts(text, target, {});
    FUZZ_CHECK(whole == model_from_utf8(text, target));
    FUZZ_CHECK(whole.size() <= text.size());
    if (target == EncodingId::utf8) {
        FUZZ_CHECK(whole.size() == text.size());
        FUZZ_CHECK(model_well_formed(whole));
    }
    // Every byte below 0x80 is kept: in its place for a UTF-8 target, in
    // order among the letters and spaces for the others.
    std::size_t found = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80)
            continue;
        if (target == EncodingId::utf8)
            FUZZ_CHECK(whole[i] == text[i]);
        found = whole.find(text[i], found);
        FUZZ_CHECK(found != std::string::npos);
        ++found;
    }
    // The text's own bytes as the cuts, so that every place is tried.
    FUZZ_CHECK(decoded_in_parts(text, target, text) == whole);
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
    check_utf8_out(data, source);
    check_utf8_in(data, target);
    return 0;
}
