/*
 * Checks the single-byte encodings' way into UTF-8 and back. The character tables are checked
 * first, against the published code pages and against chosen bytes, because the encoding tests
 * then take character_of as their reference and spell its answers in UTF-8 with a local encoder.
 * Several of those tests repeat their inputs for each vector set the processor has, with marker
 * bytes behind the output to reveal stray stores. The decoding tests go through one helper that
 * hands a single carry from part to part and flushes it last, so whole and cut texts take the same
 * path and can be compared.
 */
#include "encodings/utf8.h"

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "encodings/code_pages.h"
#include "encodings/letter_table.h"
#include "encodings/translation.h"
#include "support/twin_inputs.h"

namespace {

using E = EncodingId;

// UTF-8 of a code point, written out here rather than taken from the code.
std::string utf8_of(char32_t c)
{
    // There is no range check: a surrogate would come out as three malformed bytes, so callers
    // pass real characters only.
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // The lead byte takes the bits above the low six, and the second byte those six: U+010D
        // gives 4 and 0x0D, hence C4 8D.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // U+20AC splits into 2, 0x02 and 0x2C, hence E2 82 AC.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        // U+1F600 splits into 0, 0x1F, 0x18 and 0, hence F0 9F 98 80.
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Encodes into a buffer of the full room utf8_room_for asks for, then cuts it to the count the
// encoder returns, since the encoder may store beyond its result inside that room. The source must
// have a UTF-8 map, because the pointer is dereferenced unchecked.
std::string encoded(std::string_view text, E source, Vectors vectors = processor_vectors())
{
    std::string out(utf8_room_for(text.size()), '?');
    out.resize(encode_utf8_with(vectors, *utf8_map_for(source), text, out.data()));
    return out;
}

// Decodes the text in the given parts, carrying cut characters from one to
// the next, and flushes the carry at the end.
std::string decoded_in_parts(std::string_view text, E target, const std::vector<std::size_t> &cuts)
{
    // Zeroed, so that the first part starts with no bytes held over.
    Utf8Carry carry{};
    std::string out;
    std::size_t from = 0;
    // The text's end serves as the last cut, so an empty list means one part. The cuts must ascend
    // and stay within the text, as the subtraction below is unsigned; a repeated cut gives an
    // empty part, which is decoded like the others.
    std::vector<std::size_t> ends = cuts;
    ends.push_back(text.size());
    for (std::size_t end : ends) {
        // Held bytes may come out in this part on top of its own. With E2 82 held, the part "c"
        // yields two spaces and the c: three bytes from an input of one.
        std::string room(end - from + carry.held, '?');
        room.resize(decode_utf8(text.substr(from, end - from), room.data(), carry, code_point_map_for(target)));
        out += room;
        from = end;
    }
    // A character still unfinished at the end has nothing more to wait for, and each held byte
    // becomes a space: "ab" followed by F0 9F 98 ends as "ab" and three spaces.
    std::string rest(utf8_carry_bytes, '?');
    rest.resize(flush_utf8_carry(carry, rest.data()));
    return out + rest;
}

// Without cuts the text is decoded in one call, but the flush still follows, so a character
// truncated at the end is not lost from the result.
std::string decoded(std::string_view text, E target)
{
    return decoded_in_parts(text, target, {});
}

// The published code pages' letters (codepages.tsv): for each encoding that
// has a published upper half, its letters stand where the table says.
TEST(CodePages, TheUpperHalvesHoldEveryLetterWhereThePublishedPagesPutIt)
{
    // A file that fails to open gives no lines and no failed comparison; only the count at the end
    // of the test notices.
    std::ifstream file(CODEPAGES_TSV);
    std::string line;
    // Columns of the file: ISO-8859-1, ISO-8859-2, CP1250, Kamenický, CP852, KOI8-CS, Mac.
    const E columns[] = {E::iso8859_1, E::iso8859_2, E::cp1250, E::kamenicky, E::cp852, E::koi8cs, E::mac};
    int checked = 0;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] != 'U')
            continue;
        std::istringstream fields(line);
        std::string codepoint, name, byte;
        std::getline(fields, codepoint, '\t');
        std::getline(fields, name, '\t');
        // The first two characters of the field are a prefix and are dropped before the rest is
        // read as hexadecimal.
        auto c = static_cast<char16_t>(std::stoul(codepoint.substr(2), nullptr, 16));
        for (E e : columns) {
            // The column is read before deciding whether to skip it; skipping first would leave
            // the field unread and shift the remaining encodings onto the wrong columns.
            std::getline(fields, byte, '\t');
            // A "-" marks a letter the encoding lacks, and std::stoi would throw on it.
            if (!code_page_published[index_of(e)] || byte == "-")
                continue;
            // An upper half starts at byte 0x80, so byte 8A is found at index 0x0A.
            EXPECT_EQ(upper_halves[index_of(e)][std::stoi(byte, nullptr, 16) - 0x80], c)
                << name << " in encoding " << index_of(e);
            ++checked;
        }
    }
    // The exact count fails the test when rows or whole columns are passed over, which the
    // comparisons alone would not show.
    EXPECT_EQ(checked, 337);
}

TEST(CodePages, OnlyTheEncodingsWithAPublishedPageHaveOne)
{
    for (std::size_t e = 0; e < byte_encoding_count; ++e) {
        E id = static_cast<E>(e);
        // Kamenický and KOI8-CS have a column in the letter file, yet no published upper half
        // here, so their entries must stay all zero.
        bool published = id == E::iso8859_1 || id == E::iso8859_2 || id == E::cp1250 || id == E::cp852 ||
                         id == E::mac;
        EXPECT_EQ(code_page_published[e], published) << e;
        if (!published) {
            EXPECT_EQ(upper_halves[e], UpperHalf{}) << e;
        }
    }
    // Zero means that the byte has no character. The ISO pages leave the C1 control range that
    // way, and the encoder writes a space for such bytes.
    for (int b = 0x80; b < 0xA0; ++b) {
        EXPECT_EQ(iso8859_1_upper_half[b - 0x80], 0) << b;
        EXPECT_EQ(iso8859_2_upper_half[b - 0x80], 0) << b;
    }
}

// The name becomes part of the test's name, so it must be unique within the suite and made of
// letters and digits. An expected value of 0 stands for no character.
struct CharacterCase {
    const char   *name;
    E             source;
    unsigned char byte;
    char32_t      expected;
};

// GoogleTest finds this overload by argument lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const CharacterCase &c, std::ostream *os) { *os << c.name; }

class CharacterOf : public ::testing::TestWithParam<CharacterCase> {};

// The order matters where the two sources disagree: ISO-8859-1's F0 is U+00F0 on the published
// page, but the letter table claims it as U+0111, and the table wins.
TEST_P(CharacterOf, IsTheLetterElseThePublishedCharacterElseNone)
{
    EXPECT_EQ(character_of(GetParam().byte, GetParam().source), GetParam().expected);
}

// The zero byte also answers 0, the same as a byte without a character, so callers must tell bytes
// below 0x80 apart before they read 0 as "none".
INSTANTIATE_TEST_SUITE_P(Bytes, CharacterOf, ::testing::Values(
    CharacterCase{"Cp1250Letter", E::cp1250, 0x8A, 0x0160},
    CharacterCase{"Cp1250LowQuote", E::cp1250, 0x84, 0x201E},
    CharacterCase{"Cp1250Euro", E::cp1250, 0x80, 0x20AC},
    CharacterCase{"Cp1250Undefined", E::cp1250, 0x81, 0},
    CharacterCase{"Cp1250Copyright", E::cp1250, 0xA9, 0x00A9},
    CharacterCase{"Latin2C1Control", E::iso8859_2, 0x85, 0},
    CharacterCase{"Latin2NoBreakSpace", E::iso8859_2, 0xA0, 0x00A0},
    CharacterCase{"Latin1C1Control", E::iso8859_1, 0x9F, 0},
    // The table reads Latin-1's D0 and F0 as Đ and đ, Mac's 81 and 82 as Ă and ă.
    CharacterCase{"Latin1LookAlikeIsTheTablesLetter", E::iso8859_1, 0xF0, 0x0111},
    CharacterCase{"MacLookAlikeIsTheTablesLetter", E::mac, 0x81, 0x0102},
    CharacterCase{"MacDivisionSign", E::mac, 0xD6, 0x00F7},
    CharacterCase{"MacDash", E::mac, 0xD1, 0x2014},
    CharacterCase{"Cp852BoxDrawing", E::cp852, 0xC9, 0x2554},
    CharacterCase{"KamenickyLetter", E::kamenicky, 0x87, 0x010D},
    CharacterCase{"KamenickyNonLetter", E::kamenicky, 0xB0, 0},
    CharacterCase{"Koi8NonLetter", E::koi8cs, 0xA0, 0},
    CharacterCase{"AsciiHighByte", E::ascii, 0xE8, 0},
    CharacterCase{"PlainByte", E::kamenicky, 'x', U'x'},
    CharacterCase{"Windows1252Letter", E::windows1252, 0x8A, 0x0160},
    CharacterCase{"Windows1252LetterOutsideTheTable", E::windows1252, 0x9F, 0x0178},
    CharacterCase{"Windows1252LowQuote", E::windows1252, 0x84, 0x201E},
    CharacterCase{"Windows1252Undefined", E::windows1252, 0x8D, 0},
    CharacterCase{"Windows1252LookAlikeIsTheTablesLetter", E::windows1252, 0xD0, 0x0110},
    CharacterCase{"ZeroByte", E::cp1250, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Each byte alone and each beside a byte above 0x7F, so that both the
// copy of plain words and the lookup of every byte meet every value.
TEST(EncodeUtf8, EveryByteOfEverySourceBecomesItsCharacterOrASpace)
{
    // One pass more than there are byte encodings: the last one stands for windows-1252, which is
    // handled outside the table's rows.
    for (std::size_t s = 0; s <= byte_encoding_count; ++s) {
        E source = s < byte_encoding_count ? static_cast<E>(s) : E::windows1252;
        // What the neighbouring 0x80 becomes depends on the source: the euro sign for CP1250, a
        // space for ISO-8859-1.
        const std::string after = character_of(0x80, source) ? utf8_of(character_of(0x80, source)) : " ";
        std::string text, expected, mixed, mixed_expected;
        for (int b = 0; b < 256; ++b) {
            text += static_cast<char>(b);
            char32_t c = character_of(static_cast<unsigned char>(b), source);
            // Bytes below 0x80 are settled first, or the zero byte would be taken for one without
            // a character and expected as a space. The counted constructor keeps that zero byte in
            // the string.
            std::string character = b < 0x80 ? std::string(1, static_cast<char>(b)) : c == 0 ? " " : utf8_of(c);
            expected += character;
            mixed += std::string(1, static_cast<char>(b)) + "\x80";
            mixed_expected += character + after;
        }
        EXPECT_EQ(encoded(text, source), expected) << s;
        EXPECT_EQ(encoded(mixed, source), mixed_expected) << s;
    }
}

// Blocks of 32 or 64 bytes are encoded at once: every byte value at every
// offset of a block, beside letters of two bytes, plain bytes and characters
// of three, for every source and every loop, gives each byte's own character.
TEST(EncodeUtf8, EveryByteValueAtEveryOffsetOfABlockBecomesItsCharacter)
{
    auto expected_of = [](std::string_view text, E source) {
        std::string expected;
        for (char byte : text) {
            auto b = static_cast<unsigned char>(byte);
            char32_t c = character_of(b, source);
            expected += b < 0x80 ? std::string(1, byte) : c == 0 ? " " : utf8_of(c);
        }
        return expected;
    };
    for (Vectors vectors : processor_vector_sets()) {
        for (std::size_t s = 0; s < byte_encoding_count; ++s) {
            E source = static_cast<E>(s);
            for (char filler : {'x', '\xe8', '\x84'}) {  // plain; č in CP1250; „ (three bytes) in CP1250
                std::string text;
                // Every third position holds a tested value, with fillers between. After 768 bytes
                // the values have run through all 256 and move on by one, so a value lands three
                // offsets earlier in its block: 0x05 is at 15, then at 780, which is offset 12 of
                // 64. Sums above 255 wrap round in the cast.
                for (std::size_t i = 0; i < 256 * 65; ++i)
                    text += i % 3 == 0 ? static_cast<char>(i / 3 % 256 + i / 768) : filler;
                // Starting inside the text shifts the values to further block offsets and also
                // makes the source unaligned.
                for (std::size_t start : {0, 1, 17, 63}) {
                    std::string_view part = std::string_view(text).substr(start);
                    ASSERT_EQ(encoded(part, source, vectors), expected_of(part, source))
                        << s << " " << int(filler) << " " << start << " vectors " << static_cast<int>(vectors);
                }
            }
        }
    }
}

TEST(EncodeUtf8, RunsOfEveryLengthAroundTheWordSizeWriteNoMoreThanTheirOwn)
{
    for (Vectors vectors : processor_vector_sets()) {
        for (std::size_t n = 0; n < 140; ++n) {
            // The pass where high equals n places no euro sign, so each length is also tried with
            // two-byte letters alone, and the empty text gets a pass too.
            for (std::size_t high = 0; high <= n; ++high) {
                std::string text(n, '\xe8');  // č, two bytes in UTF-8
                std::string expected;
                for (std::size_t i = 0; i < n; ++i)
                    expected += "\xc4\x8d";
                if (high < n) {
                    text[high] = '\x80';  // CP1250 €, three bytes in UTF-8
                    // Each letter before this one took two bytes, so the character at position
                    // high starts at 2 * high. The result grows to 2n + 1 bytes.
                    expected.replace(2 * high, 2, "\xe2\x82\xac");
                }
                // The eight extra bytes lie beyond the room the encoder may use; a changed one
                // betrays a store that went too far.
                std::string out(utf8_room_for(n) + 8, '#');
                std::size_t written = encode_utf8_with(vectors, *utf8_map_for(E::cp1250), text, out.data());
                EXPECT_EQ(out.substr(0, written), expected) << n << " " << high;
                // The room must exceed the result by at least one byte, even for an empty text.
                EXPECT_LE(written + 1, utf8_room_for(n));
                EXPECT_EQ(out.substr(utf8_room_for(n)), std::string(8, '#'))
                    << n << " " << high << " vectors " << static_cast<int>(vectors);
            }
        }
    }
}

// The vectors store whole blocks past what they write while the room allows:
// texts of characters of three bytes, the most a byte becomes, fill their
// room to the last byte at every length around the vectors' blocks and
// groups, with or without plain bytes and letters of two before them, and
// nothing past the room changes.
TEST(EncodeUtf8, LongRunsOfThreeByteCharactersWriteNoMoreThanTheirRoom)
{
    // Apart from 300 and 4097, the lengths lie just below, at and just above multiples of 64,
    // where the work passes from whole blocks to the remainder.
    const std::size_t lengths[] = {63,  64,  65,  255, 256,  257,  300,  511, 512,
                                   513, 831, 832, 833, 1023, 1024, 1025, 4097};
    for (Vectors vectors : processor_vector_sets()) {
        for (std::size_t n : lengths) {
            // No plain prefix gives the full 3n bytes. A prefix of one is a single two-byte
            // letter, which moves every later character by one byte, and n / 2 changes the density
            // halfway through.
            for (std::size_t plain : {std::size_t{0}, std::size_t{1}, n / 2}) {
                std::string text(n, '\x80');  // CP1250 €, three bytes in UTF-8
                std::string expected;
                for (std::size_t i = 0; i < n; ++i) {
                    if (i < plain)
                        text[i] = i % 2 ? 'a' : '\xe8';  // č, two bytes
                    // The prefix alternates by parity as in the text above: even positions are č,
                    // odd ones an a.
                    expected += i >= plain ? "\xe2\x82\xac" : i % 2 ? "a" : "\xc4\x8d";
                }
                // The margin is 64 bytes, so a whole 64-byte store just past the room would still
                // land in the buffer and be seen.
                std::string out(utf8_room_for(n) + 64, '#');
                std::size_t written = encode_utf8_with(vectors, *utf8_map_for(E::cp1250), text, out.data());
                ASSERT_EQ(out.substr(0, written), expected) << n << " " << plain << " vectors " << int(vectors);
                EXPECT_EQ(out.substr(utf8_room_for(n)), std::string(64, '#'))
                    << n << " " << plain << " vectors " << int(vectors);
            }
        }
    }
}

// Each sequence with what utf8_sequence_length makes of it when all its
// bytes are available.
struct SequenceCase {
    // The length is that of a well-formed sequence, or -1 for a malformed one; 0, for an
    // unfinished one, arises only in the shortened checks. The bytes are a std::string so that a
    // zero byte can be a case.
    const char *name;
    std::string bytes;
    int         length;
};

void PrintTo(const SequenceCase &c, std::ostream *os) { *os << c.name; }

class SequenceLength : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(SequenceLength, AcceptsExactlyTheWellFormedSequences)
{
    const SequenceCase &c = GetParam();
    const auto *bytes = reinterpret_cast<const unsigned char *>(c.bytes.data());
    EXPECT_EQ(utf8_sequence_length(bytes, c.bytes.size()), c.length);
    // Cut short, a well-formed sequence is an unfinished one; a malformed
    // one is found malformed as soon as its breaking byte is there.
    for (std::size_t available = 1; available < c.bytes.size(); ++available) {
        int length = utf8_sequence_length(bytes, available);
        // A shortened malformed sequence must not be given a positive length, but either other
        // answer will do: E2 82 C3 can look unfinished until its third byte is available.
        if (c.length > 0)
            EXPECT_EQ(length, 0) << available;
        else
            EXPECT_TRUE(length == 0 || length == -1) << available;
    }
}

// The pairs of cases sit on both sides of UTF-8's limits: after E0 the second byte starts at A0,
// after F0 at 90, after ED it ends at 9F and after F4 at 8F. C0 and C1 could only begin overlong
// forms.
INSTANTIATE_TEST_SUITE_P(Shapes, SequenceLength, ::testing::Values(
    SequenceCase{"Ascii", "a", 1},
    SequenceCase{"Zero", std::string(1, '\0'), 1},
    SequenceCase{"FirstOfTwoBytes", "\xc2\x80", 2},
    SequenceCase{"LastOfTwoBytes", "\xdf\xbf", 2},
    SequenceCase{"FirstOfThreeBytes", "\xe0\xa0\x80", 3},
    SequenceCase{"LastBeforeSurrogates", "\xed\x9f\xbf", 3},
    SequenceCase{"FirstAfterSurrogates", "\xee\x80\x80", 3},
    SequenceCase{"LastOfThreeBytes", "\xef\xbf\xbf", 3},
    SequenceCase{"FirstOfFourBytes", "\xf0\x90\x80\x80", 4},
    SequenceCase{"LastCodePoint", "\xf4\x8f\xbf\xbf", 4},
    SequenceCase{"LoneContinuation", "\x80", -1},
    SequenceCase{"LastContinuation", "\xbf", -1},
    SequenceCase{"OverlongC0", "\xc0\x80", -1},
    SequenceCase{"OverlongC1", "\xc1\xbf", -1},
    SequenceCase{"OverlongThreeBytes", "\xe0\x9f\xbf", -1},
    SequenceCase{"OverlongFourBytes", "\xf0\x8f\xbf\xbf", -1},
    SequenceCase{"FirstSurrogate", "\xed\xa0\x80", -1},
    SequenceCase{"LastSurrogate", "\xed\xbf\xbf", -1},
    SequenceCase{"AboveTheLastCodePoint", "\xf4\x90\x80\x80", -1},
    SequenceCase{"F5", "\xf5\x80\x80\x80", -1},
    SequenceCase{"FF", "\xff", -1},
    SequenceCase{"TwoBytesBrokenByAscii", "\xc3x", -1},
    SequenceCase{"ThreeBytesBrokenByALead", "\xe2\x82\xc3", -1},
    SequenceCase{"FourBytesBrokenLast", "\xf0\x9f\x98\x41", -1}),
    [](const auto &info) { return std::string(info.param.name); });

// The expected text is in the target encoding, so its length differs from the input's wherever a
// character of several bytes becomes one.
struct DecodeCase {
    const char *name;
    E           target;
    std::string text;
    std::string expected;
};

void PrintTo(const DecodeCase &c, std::ostream *os) { *os << c.name; }

class DecodeUtf8 : public ::testing::TestWithParam<DecodeCase> {};

// A well-formed character the target cannot take costs one space, whereas a malformed or truncated
// sequence costs one space per byte.
TEST_P(DecodeUtf8, GivesLettersTheirBytesAndEveryStrayByteASpace)
{
    EXPECT_EQ(decoded(GetParam().text, GetParam().target), GetParam().expected);
}

// Only letters of the table come back from UTF-8: CP1250 has a low quote at 84, yet E2 80 9E
// decodes to a space. The byte that breaks a sequence is read afresh, so E2 C4 8D gives a space
// and then č. Some literals are split because a hex escape would otherwise swallow a following
// letter such as a or b.
INSTANTIATE_TEST_SUITE_P(Texts, DecodeUtf8, ::testing::Values(
    DecodeCase{"LettersIntoCp1250", E::cp1250, "\xc5\xbdlu\xc5\xa5ou\xc4\x8dk\xc3\xbd k\xc5\xaf\xc5\x88",
               "\x8elu\x9dou\xe8k\xfd k\xf9\xf2"},
    DecodeCase{"LettersIntoLatin2", E::iso8859_2, "\xc5\xbd\xc5\xa5", "\xae\xbb"},
    DecodeCase{"PlainSubstitutesIntoAscii", E::ascii, "\xc5\xbdlu\xc5\xa5ou\xc4\x8dk\xc3\xbd \xc3\xb7", "Zlutoucky /"},
    DecodeCase{"PlainSubstitutesIntoLatin1", E::iso8859_1, "\xc5\x99\xc3\xa1", "r\xe1"},
    DecodeCase{"OtherCharactersBecomeOneSpace", E::cp1250, "\xe2\x80\x9e" "a\xe2\x80\x9c \xe2\x82\xac \xf0\x9f\x98\x80.",
               " a     ."},
    DecodeCase{"CharactersOutsideTheLetterRangeAreSpaces", E::cp1250, "\xc2\xa9\xc6\x80\xc3\x80", "   "},
    DecodeCase{"Utf8StaysUtf8", E::utf8, "\xc5\xbd \xe2\x82\xac \xf0\x9f\x98\x80", "\xc5\xbd \xe2\x82\xac \xf0\x9f\x98\x80"},
    DecodeCase{"TruncatedBeforeAscii", E::cp1250, "\xe2\x82x\xc4y", "  x y"},
    DecodeCase{"TruncatedBeforeAscii8", E::utf8, "\xe2\x82x\xc4y", "  x y"},
    DecodeCase{"TruncatedAtTheEnd", E::utf8, "ab\xf0\x9f\x98", "ab   "},
    DecodeCase{"TruncatedBeforeAnotherCharacter", E::cp1250, "\xe2\xc4\x8d", " \xe8"},
    DecodeCase{"Overlong", E::utf8, "\xc0\xaf\xe0\x80\xaf\xf0\x80\x80\xaf", "         "},
    DecodeCase{"OverlongLetter", E::cp1250, "\xe0\x84\x8d", "   "},
    DecodeCase{"Surrogates", E::utf8, "\xed\xa0\xbd\xed\xb8\x80", "      "},
    DecodeCase{"AboveTheLastCodePoint", E::utf8, "\xf4\x90\x80\x80\xf7\xbf\xbf\xbf", "        "},
    DecodeCase{"LoneContinuations", E::cp1250, "a\x80\x8d\xbf" "b", "a   b"},
    DecodeCase{"BytesThatBeginNothing", E::iso8859_2, "\xc0\xc1\xf5\xfe\xff", "     "},
    DecodeCase{"ZeroBytesStay", E::cp1250, std::string("\0\xc4\0", 3), std::string("\0 \0", 3)},
    DecodeCase{"EveryAsciiByteStays", E::kamenicky, "\x01\x1f !~\x7f", "\x01\x1f !~\x7f"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DecodeUtf8, EveryLetterOfTheTableBecomesItsByteInEveryTarget)
{
    // The first 82 positions of a row hold its letters. ASCII is included as a target, where the
    // row gives the plain substitute, such as Z for Ž.
    for (std::size_t t = 0; t < byte_encoding_count; ++t) {
        for (std::size_t p = 0; p < 82; ++p)
            EXPECT_EQ(decoded(utf8_of(letter_code_points[p]), static_cast<E>(t)),
                      std::string(1, static_cast<char>(letter_rows[t][p])))
                << t << " " << p;
    }
}

// Out to UTF-8 and back in gives what the byte-for-byte translation gives.
TEST(DecodeUtf8, TheWayThroughUtf8IsTheDirectTranslation)
{
    std::string text;
    for (int b = 1; b < 256; ++b)
        text += static_cast<char>(b);
    // ASCII, the first encoding, is left out as a source because translate_text refuses it.
    for (std::size_t s = 1; s < byte_encoding_count; ++s) {
        for (std::size_t t = 0; t < byte_encoding_count; ++t) {
            // Between equal encodings translate_text changes nothing, while the way through UTF-8
            // would turn CP1250's 84 into a space, so the two are not comparable.
            if (s == t)
                continue;
            std::string direct = text;
            translate_text(direct, static_cast<E>(s), static_cast<E>(t));
            EXPECT_EQ(decoded(encoded(text, static_cast<E>(s)), static_cast<E>(t)), direct) << s << " " << t;
        }
    }
}

// A text of every shape, cut once at every place, and at random places
// many times, decodes as it does whole.
TEST(DecodeUtf8, ACutAnywhereDecodesAsTheWholeText)
{
    // Holds whole characters of one to four bytes, truncated ones, stray continuation bytes,
    // overlong forms, a surrogate and a value past the last code point. It ends in a lone C3, so
    // the flush has work to do even without a cut.
    const std::string text = "a\xc5\xbd\xe2\x82\xac\xf0\x9f\x98\x80" "b\xe2\x82" "c\xf0\x9f\x98\xc4\x8d\x80\xbf"
                             "\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xff\xe0\xa0\x80\xf4\x8f\xbf\xbf\xc3";
    for (E target : {E::cp1250, E::ascii, E::utf8}) {
        const std::string whole = decoded(text, target);
        for (std::size_t cut = 0; cut <= text.size(); ++cut)
            EXPECT_EQ(decoded_in_parts(text, target, {cut}), whole) << cut;
        // The fixed seed makes a failing round repeatable.
        std::mt19937 random(9);
        for (int round = 0; round < 2000; ++round) {
            std::vector<std::size_t> cuts;
            // A step of 0 repeats a cut, so empty parts also occur while bytes are held, and the
            // carry must survive them.
            for (std::size_t at = 0; at < text.size(); at += random() % 5)
                cuts.push_back(at);
            EXPECT_EQ(decoded_in_parts(text, target, cuts), whole) << round;
        }
    }
}

TEST(DecodeUtf8, TheOutputNeverOutgrowsTheInputAndTheCarry)
{
    std::mt19937 random(17);
    for (int round = 0; round < 2000; ++round) {
        std::string text(random() % 40, '\0');
        // About three bytes in four are above 0x7F, which makes broken and unfinished sequences
        // frequent.
        for (char &c : text)
            c = static_cast<char>(random() % 4 ? 0x80 + random() % 128 : random() % 128);
        Utf8Carry carry{};
        // Any prefix of F0 9F 98 is an unfinished character, so the carry is a valid one whether
        // 0, 1 or 2 bytes are held.
        carry.held = static_cast<std::uint8_t>(random() % 3);
        carry.bytes = {0xF0, 0x9F, 0x98};
        // This is the bound decoded_in_parts relies on for its buffers: the part's length plus the
        // bytes held before the call.
        std::size_t room = text.size() + carry.held;
        std::string out(room + 8, '#');
        std::size_t written = decode_utf8(text, out.data(), carry, code_point_map_for(E::cp1250));
        EXPECT_LE(written, room);
        EXPECT_EQ(out.substr(room), std::string(8, '#'));
        EXPECT_LE(carry.held, utf8_carry_bytes);
    }
}

// The bytes above 0x7F whose characters take `length` bytes in UTF-8.
std::string high_bytes_of_length(const Utf8Map &map, std::uint32_t length)
{
    std::string bytes;
    for (unsigned b = 0x80; b < 256; ++b) {
        // The top eight bits of a map entry give the character's length in bytes.
        if (map[b] >> 24 == length)
            bytes += static_cast<char>(b);
    }
    return bytes;
}

// Every loop (the bytes alone and each set of vectors the processor has)
// gives every byte its character, for every source, whatever the length, the
// alignment and the mix: plain text, letters of two bytes, and characters of
// three (which the 32-byte vectors leave to the bytes).
TEST(EncodeUtf8, EveryLoopGivesEveryByteItsCharacter)
{
    for (std::size_t s = 0; s < byte_encoding_count; ++s) {
        const Utf8Map &map = *utf8_map_for(static_cast<E>(s));
        std::vector<ByteMix> mixes{
            {"below 0x80", byte_range(0, 0x7F), "", 0},
            {"every byte", byte_range(0, 0xFF), "", 0},
        };
        // A separate mix for each length lets runs of one kind form, at densities from rare to
        // prevailing.
        for (std::uint32_t length : {1u, 2u, 3u}) {
            std::string high = high_bytes_of_length(map, length);
            // Not every source has characters of each length, and a mix without high bytes would
            // only repeat the plain one.
            if (high.empty())
                continue;
            for (unsigned percent : {2u, 10u, 60u})
                mixes.push_back({std::to_string(length) + "-byte characters, " + std::to_string(percent) + "%",
                                 byte_range(0, 0x7F), high, percent});
        }
        // Two mixes are fixed and each length found adds three, so this demands that at least one
        // length was found.
        ASSERT_GE(mixes.size(), 4u) << s;
        for (Vectors vectors : processor_vector_sets()) {
            for_each_twin_input(mixes, [&](const TwinInput &input) {
                // An ASSERT in this lambda leaves only the current call, so later inputs must
                // check for themselves; the first failure is then not buried under thousands more.
                if (::testing::Test::HasFailure())
                    return;
                std::string expected;
                for (char byte : input.bytes) {
                    auto b = static_cast<unsigned char>(byte);
                    char32_t c = character_of(b, static_cast<E>(s));
                    expected += b < 0x80 ? std::string(1, byte) : c == 0 ? " " : utf8_of(c);
                }
                // The output gets exactly the room the encoder may claim, at the input's own
                // offset, so the destination's alignment varies as well.
                PlacedBytes out(input.offset, utf8_room_for(input.bytes.size()));
                std::size_t written = encode_utf8_with(vectors, map, input.bytes, out.data());
                ASSERT_EQ(written, expected.size())
                    << input.label << ", source " << s << ", vectors " << static_cast<int>(vectors);
                EXPECT_EQ(out.view().substr(0, written), expected)
                    << input.label << ", source " << s << ", vectors " << static_cast<int>(vectors);
            });
        }
    }
}

// windows-1252's punctuation of 0x80-0x9F, which ISO-8859-1 leaves as C1
// controls, becomes its character.
TEST(EncodeUtf8, Windows1252GivesItsPunctuationAndIso88591Spaces)
{
    EXPECT_EQ(encoded("\x80\x84\x85\x93\x94\x96\x97\x99\x8a", E::windows1252),
              "\u20ac\u201e\u2026\u201c\u201d\u2013\u2014\u2122\u0160");
    // The same bytes are C1 controls in ISO-8859-1, 8A included, so each becomes one space.
    EXPECT_EQ(encoded("\x80\x84\x85\x93\x8a", E::iso8859_1), "     ");
    // windows-1252 can only be read, so there is no map for decoding UTF-8 into it.
    EXPECT_EQ(code_point_map_for(E::windows1252), nullptr);
}

}  // namespace
