#include "encodings/conversion.h"
#include "encodings/translation.h"

#include <array>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_printing.h"
#include "support/twin_inputs.h"

#include "encodings/letter_table.h"

namespace {

using E = EncodingId;

struct CodePageLetter {
    std::string name;           // Unicode name, such as LATIN SMALL LETTER R WITH ACUTE
    std::array<int, 7> bytes;   // per 8-bit encoding; -1 where it lacks the letter
};

// The published code pages, one line per character: codepoint, name, and the
// byte in ISO-8859-1, ISO-8859-2, CP1250, Kamenický, CP852, KOI8-CS and Mac.
std::map<char32_t, CodePageLetter> read_code_pages()
{
    // A file that cannot be opened leaves the map empty, which the caller's check on the size
    // reports.
    std::map<char32_t, CodePageLetter> pages;
    std::ifstream file(CODEPAGES_TSV);
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] != 'U')
            continue;
        std::istringstream fields(line);
        std::string codepoint, name, byte;
        std::getline(fields, codepoint, '\t');
        std::getline(fields, name, '\t');
        CodePageLetter letter{name, {}};
        for (int &b : letter.bytes) {
            std::getline(fields, byte, '\t');
            // stoi throws on a field that is neither "-" nor a number, so a damaged line fails the
            // test instead of counting as a missing letter.
            b = byte == "-" ? -1 : std::stoi(byte, nullptr, 16);
        }
        // The first two characters are cut off before the hexadecimal conversion: "U+0110" becomes
        // 0x0110.
        pages[static_cast<char32_t>(std::stoul(codepoint.substr(2), nullptr, 16))] = letter;
    }
    return pages;
}

// The plain letter an encoding writes for one it lacks: the letter without
// its accent, and "/" for the division sign.
unsigned char plain_substitute(const std::string &name)
{
    // Has to come first: this name holds no "LETTER ", so find would give npos, and npos + 7 wraps
    // to 6, picking the "O" of "DIVISION".
    if (name == "DIVISION SIGN")
        return '/';
    bool small = name.find("SMALL") != std::string::npos;
    // "LATIN SMALL LETTER R WITH ACUTE" gives "R" here, and SMALL then turns it into "r".
    char base = name[name.find("LETTER ") + 7];
    return static_cast<unsigned char>(small ? base + ('a' - 'A') : base);
}

TEST(LetterTable, EveryRowMatchesThePublishedCodePagesLetterByLetter)
{
    const auto pages = read_code_pages();
    // The 82 positions hold 81 different characters, because the division sign stands at both 25
    // and 66. Stopping here also keeps pages.at from throwing on an incomplete file.
    ASSERT_EQ(pages.size(), 81u);
    // Look-alikes that stand in for a missing letter, by encoding and character.
    const std::map<std::pair<E, char32_t>, unsigned char> look_alikes{
        {{E::iso8859_1, 0x0110}, 0xD0}, {{E::iso8859_1, 0x0111}, 0xF0},
        {{E::mac, 0x0102}, 0x81},       {{E::mac, 0x0103}, 0x82}};
    for (std::size_t p = 0; p < std::size_t{82}; ++p) {
        const CodePageLetter &letter = pages.at(letter_code_points[p]);
        EXPECT_EQ(letter_rows[0][p], plain_substitute(letter.name)) << "ASCII, position " << p;
        for (std::size_t e = 1; e < byte_encoding_count; ++e) {
            E id = static_cast<E>(e);
            // The file has no ASCII column, so encoding e is found at e - 1. For U+0110 in
            // ISO-8859-1 a -1 here leads to the look-alike D0; without an entry there it would be
            // a plain "D".
            int expected = letter.bytes[e - 1];
            if (expected < 0) {
                auto alike = look_alikes.find({id, letter_code_points[p]});
                expected = alike != look_alikes.end() ? alike->second : plain_substitute(letter.name);
            }
            EXPECT_EQ(letter_rows[e][p], expected) << letter.name << " in encoding " << e;
        }
    }
}

TEST(LetterTable, NoRowRepeatsAHighByteExceptTheDivisionSign)
{
    for (std::size_t e = 0; e < byte_encoding_count; ++e) {
        const LetterRow &row = letter_rows[e];
        EXPECT_EQ(row[25], row[66]);
        EXPECT_EQ(row[82], 0);
        EXPECT_EQ(row[83], 0);
        for (std::size_t p = 0; p < 82; ++p) {
            EXPECT_NE(row[p], 0);
            for (std::size_t q = p + 1; q < 82; ++q) {
                // Only bytes from 0x80 up must differ: plain substitutes repeat, as ŕ and ř both
                // become "r" in ASCII. A repeated high byte would leave two letters to choose from
                // when translating back.
                if (row[p] >= 0x80 && !(p == 25 && q == 66)) {
                    EXPECT_NE(row[p], row[q]) << "encoding " << e << " positions " << p << ", " << q;
                }
            }
        }
    }
}

// Works on its own copy and ignores the result code, so a refused pair comes back as the unchanged
// text.
std::string converted(std::string text, E from, E to)
{
    translate_text(text, from, to);
    return text;
}

struct ConversionCase {
    E           from;
    E           to;
    std::string text;
    std::string expected;
};

void PrintTo(const ConversionCase &c, std::ostream *os)
{
    *os << labels_of(c.from).code_name << " to " << labels_of(c.to).code_name << ": " << shown(c.text);
}

class TranslateText : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(TranslateText, RewritesLettersKeepsAsciiAndBlanksOtherHighBytes)
{
    const ConversionCase &c = GetParam();
    EXPECT_EQ(converted(c.text, c.from, c.to), c.expected);
}

// The cases cover letters that move, letters replaced by a plain one and high bytes outside the
// table, which become spaces: CP1250 84, 93 and 96 are such bytes. Literals are split where a
// hexadecimal escape meets a letter or digit that it would otherwise swallow, as in "\x84" "a".
// The last case gives its length, since a string built from the bare literal would end at the zero
// byte.
INSTANTIATE_TEST_SUITE_P(Pairs, TranslateText, ::testing::Values(
    ConversionCase{E::cp1250, E::iso8859_2, "\x8e\x9d\x8a\xbe\xe8\xf9\xf2", "\xae\xbb\xa9\xb5\xe8\xf9\xf2"},
    ConversionCase{E::cp1250, E::iso8859_2, "\x84" "a\x93\x96", " a  "},
    ConversionCase{E::cp1250, E::ascii, "\x8e\xe8\xf9\xf7\xa9", "Zcu/ "},
    ConversionCase{E::iso8859_2, E::iso8859_1, "\xc8\xd0\xc1\xd8", "C\xd0\xc1R"},
    ConversionCase{E::iso8859_1, E::iso8859_2, "C\xd0\xe8\xdf", "C\xd0  "},
    ConversionCase{E::cp1250, E::koi8cs, "\xf7", "/"},
    ConversionCase{E::iso8859_2, E::mac, "\xcd\xce\xed\xee", "\xea" "I\x92i"},
    ConversionCase{E::mac, E::iso8859_2, "\xea", "\xcd"},
    // Slovak ŕ and Ŕ keep their own letter.
    ConversionCase{E::cp1250, E::iso8859_2, "v\xe0" "ba \xc0", "v\xe0" "ba \xc0"},
    ConversionCase{E::cp1250, E::kamenicky, "v\xe0" "ba \xc0", "v\xaa" "ba \xab"},
    ConversionCase{E::cp1250, E::ascii, "v\xe0" "ba", "vrba"},
    ConversionCase{E::kamenicky, E::cp1250, "\xaa\xa9", "\xe0\xf8"},
    // Kamenický writes Ú as 97 and Ů as A6.
    ConversionCase{E::cp1250, E::kamenicky, "\xda\xf8" "ad \xd9", "\x97\xa9" "ad \xa6"},
    ConversionCase{E::kamenicky, E::cp1250, "\x97\xa6", "\xda\xd9"},
    // The Macintosh division sign is D6; its F7 is a letter outside the table.
    ConversionCase{E::cp1250, E::mac, "\xf7", "\xd6"},
    ConversionCase{E::mac, E::cp1250, "\xd6\xf7", "\xf7 "},
    ConversionCase{E::cp1250, E::iso8859_2, std::string("a\0\xe8", 3), std::string("a\0\xe8", 3)}));

TEST(TranslateText, SameEncodingsChangeNothingNotEvenNonLetters)
{
    // 84, 93 and 96 would become spaces in a translation to another encoding, so their survival
    // shows that the text was not rewritten.
    std::string text = "\x84\x93\x96\x8a";
    EXPECT_EQ(translate_text(text, E::cp1250, E::cp1250), 0);
    EXPECT_EQ(text, "\x84\x93\x96\x8a");
}

TEST(TranslateText, RefusesAsciiOrNoEncodingAsSource)
{
    // Refusal must not depend on the target, so ASCII to ASCII is refused as well, although equal
    // encodings otherwise return 0.
    for (std::size_t t = 0; t < byte_encoding_count; ++t) {
        std::string text = "\xe8\x8a";
        EXPECT_EQ(translate_text(text, E::ascii, static_cast<E>(t)), -1);
        EXPECT_EQ(text, "\xe8\x8a");
    }
    std::string text = "\xe8";
    EXPECT_EQ(translate_text(text, E::none, E::cp1250), -1);
    EXPECT_EQ(translate_text(text, E::cp1250, E::none), -1);
    EXPECT_EQ(text, "\xe8");
}

// UTF-8 changes the length of a text: the byte-for-byte translation refuses
// it on either side, and a map given out before goes on converting its own
// pair, as does the next call for it.
TEST(TranslateText, RefusesUtf8OnEitherSide)
{
    TranslationMap translation_map{};
    const TranslationMap *map = conversion_for(E::cp1250, E::iso8859_2);
    ASSERT_NE(map, nullptr);
    std::string text = "\xe8\xc4\x8d";
    EXPECT_EQ(translate_text(text, E::cp1250, E::utf8), -1);
    EXPECT_EQ(translate_text(text, E::utf8, E::cp1250), -1);
    EXPECT_EQ(text, "\xe8\xc4\x8d");
    EXPECT_EQ(build_translation(translation_map, E::utf8, E::cp1250), -1);
    EXPECT_EQ(conversion_for(E::cp1250, E::utf8), nullptr);
    std::string letters = "\x8a\x9a";  // CP1250 Š and š
    translate_bytes(*map, letters.data(), letters.data(), letters.size());
    EXPECT_EQ(letters, "\xa9\xb9");
    EXPECT_EQ(converted("\x8a\x9a", E::cp1250, E::iso8859_2), "\xa9\xb9");
}

// An empty text gets the answer any text of its pair gets, and stays empty;
// the text after it converts as it would have without it.
TEST(TranslateText, AnEmptyTextIsAnsweredAsAnyTextOfItsPair)
{
    const std::string letters = "\x8a\xe8 plain";
    std::vector<E> every{E::none};
    for (std::size_t e = 0; e < encoding_count; ++e)
        every.push_back(static_cast<E>(e));
    for (E from : every) {
        for (E to : every) {
            std::string before = letters;
            int answer = translate_text(before, from, to);
            std::string empty;
            EXPECT_EQ(translate_text(empty, from, to), answer) << index_of(from) << " to " << index_of(to);
            EXPECT_EQ(empty, "");
            EXPECT_EQ(converted(letters, from, to), before) << index_of(from) << " to " << index_of(to);
        }
    }
}

TEST(TranslateText, AlternatingPairsGiveTheSameResultsAsFreshBuilds)
{
    // A map left over from the other pair would show at once: E0 must become AA in Kamenický, and
    // F7 must become D6 on the Macintosh.
    const std::string text = "\xe8\xe0\x8a\xf7 plain";
    std::string a = converted(text, E::cp1250, E::kamenicky);
    std::string b = converted(text, E::cp1250, E::mac);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(converted(text, E::cp1250, E::kamenicky), a);
        EXPECT_EQ(converted(text, E::cp1250, E::mac), b);
    }
}

TEST(TranslateText, NoPairTurnsANonZeroByteIntoZeroOrChangesABelow0x80)
{
    TranslationMap translation_map{};
    for (std::size_t s = 1; s < byte_encoding_count; ++s) {
        for (std::size_t t = 0; t < byte_encoding_count; ++t) {
            ASSERT_EQ(build_translation(translation_map, static_cast<E>(s), static_cast<E>(t)), 0);
            for (int b = 1; b < 256; ++b) {
                EXPECT_NE(translation_map[b], 0);
                if (b < 0x80) {
                    EXPECT_EQ(translation_map[b], b);
                }
            }
        }
    }
}

TEST(TranslateBytes, ConvertsRunsOfEveryLengthAroundTheWordSize)
{
    TranslationMap translation_map{};
    ASSERT_EQ(build_translation(translation_map, E::cp1250, E::ascii), 0);
    for (std::size_t n = 0; n < 40; ++n) {
        for (std::size_t high = 0; high < n; high += 3) {
            std::string text(n, 'x');
            text[high] = '\xe8';
            std::string out(n, '?');
            translate_bytes(translation_map, text.data(), out.data(), n);
            std::string expected(n, 'x');
            expected[high] = 'c';
            EXPECT_EQ(out, expected) << n << " " << high;
        }
    }
}

// Long runs are converted 64 bytes at a time: every byte value at every
// offset of such a block, for every pair, and lengths around the block's
// edges, with the source both unaligned and the same as the destination.
TEST(TranslateBytes, EveryByteValueAtEveryOffsetConvertsAsItsMapEntry)
{
    TranslationMap translation_map{};
    for (int s = 0; s < 8; ++s) {
        for (int t = 0; t < 8; ++t) {
            ASSERT_EQ(build_translation(translation_map, static_cast<E>(s), static_cast<E>(t)), 0);
            std::string text(1 + 256 * 65, '\0');
            for (std::size_t i = 1; i < text.size(); ++i)
                text[i] = static_cast<char>((i - 1) % 256 + (i - 1) / 256);  // each value at each offset mod 64
            std::string expected = text;
            for (char &c : expected)
                c = static_cast<char>(translation_map[static_cast<unsigned char>(c)]);
            std::string out(text.size(), '?');
            translate_bytes(translation_map, text.data() + 1, out.data() + 1, text.size() - 1);
            EXPECT_EQ(out.substr(1), expected.substr(1)) << s << " " << t;
            translate_bytes(translation_map, text.data(), text.data(), text.size());
            EXPECT_EQ(text, expected) << s << " " << t;
        }
    }
}

TEST(TranslateBytes, ConvertsRunsOfEveryLengthAroundTheBlockSize)
{
    TranslationMap translation_map{};
    ASSERT_EQ(build_translation(translation_map, E::cp1250, E::iso8859_2), 0);
    for (std::size_t n : {63, 64, 65, 127, 128, 129, 191, 192, 193}) {
        for (std::size_t high = 0; high < n; ++high) {
            std::string text(n, 'x');
            text[high] = '\x8a';  // CP1250 Š, ISO-8859-2 A9
            std::string out(n, '?');
            translate_bytes(translation_map, text.data(), out.data(), n);
            std::string expected(n, 'x');
            expected[high] = '\xa9';
            ASSERT_EQ(out, expected) << n << " " << high;
        }
    }
}

// Every conversion's map, and one that gives each byte above 0x7F a value of
// its own, so that a lookup from the wrong row shows.
std::vector<TranslationMap> every_map()
{
    std::vector<TranslationMap> maps;
    for (std::size_t s = 0; s < byte_encoding_count; ++s) {
        for (std::size_t t = 0; t < byte_encoding_count; ++t) {
            if (const TranslationMap *map = conversion_for(static_cast<E>(s), static_cast<E>(t)))
                maps.push_back(*map);
        }
    }
    TranslationMap distinct;
    for (std::size_t b = 0; b < 256; ++b)
        distinct[b] = static_cast<unsigned char>(b < 0x80 ? b : 0x80 + (b * 37 + 11) % 0x80);
    maps.push_back(distinct);
    return maps;
}

// Every loop (the words alone and each set of vectors the processor has)
// gives every byte its map's entry, into another buffer and in place,
// whatever the length, the alignment and the mix.
TEST(TranslateBytes, EveryLoopGivesEveryByteItsEntry)
{
    const std::vector<TranslationMap> maps = every_map();
    ASSERT_EQ(maps.size(), 7u * 7u + 1u);
    const std::vector<ByteMix> mixes{
        {"below 0x80", byte_range(0, 0x7F), "", 0},
        {"prose", byte_range(0, 0x7F), byte_range(0x80, 0xFF), 10},
        {"every byte", byte_range(0, 0xFF), "", 0},
    };
    for (Vectors vectors : processor_vector_sets()) {
        for_each_twin_input(mixes, [&](const TwinInput &input) {
            if (::testing::Test::HasFailure())
                return;
            const std::size_t n = input.bytes.size();
            for (std::size_t m = 0; m < maps.size(); ++m) {
                std::string expected(input.bytes);
                for (char &c : expected)
                    c = static_cast<char>(maps[m][static_cast<unsigned char>(c)]);
                PlacedBytes apart(input.offset, n), in_place(input.offset, n);
                translate_bytes_with(vectors, maps[m], input.bytes.data(), apart.data(), n);
                std::copy(input.bytes.begin(), input.bytes.end(), in_place.data());
                translate_bytes_with(vectors, maps[m], in_place.data(), in_place.data(), n);
                EXPECT_EQ(apart.view(), expected)
                    << input.label << ", map " << m << ", vectors " << static_cast<int>(vectors);
                EXPECT_EQ(in_place.view(), expected)
                    << input.label << ", map " << m << ", vectors " << static_cast<int>(vectors);
            }
        });
    }
}

// --- windows-1252, read only ---

// Its letters Š š Ž ž reach every reader as the table's letters do, Ÿ as a
// plain Y; every other byte reads as in ISO-8859-1.
TEST(Windows1252, ItsLettersConvertAsTheTablesAndTheRestAsIso88591)
{
    const std::string own = "\x8a\x9a\x8e\x9e\x9f";
    for (std::size_t t = 0; t < byte_encoding_count; ++t) {
        E target = static_cast<E>(t);
        const LetterRow &row = letter_rows[t];
        std::string expected{static_cast<char>(row[28]), static_cast<char>(row[69]), static_cast<char>(row[38]),
                             static_cast<char>(row[79]), 'Y'};
        EXPECT_EQ(converted(own, E::windows1252, target), expected) << t;
        for (int b = 0x80; b < 0x100; ++b) {
            std::string byte(1, static_cast<char>(b));
            if (own.find(byte) == std::string::npos && target != E::iso8859_1) {
                EXPECT_EQ(converted(byte, E::windows1252, target), converted(byte, E::iso8859_1, target))
                    << t << " " << b;
            }
        }
    }
    EXPECT_EQ(converted("\x8a\xe1\x9f", E::windows1252, E::iso8859_1), "S\xe1Y");
}

TEST(Windows1252, IsNeverATarget)
{
    std::string text = "\xe8";
    EXPECT_EQ(translate_text(text, E::cp1250, E::windows1252), -1);
    EXPECT_EQ(text, "\xe8");
    TranslationMap map{};
    EXPECT_EQ(build_translation(map, E::cp1250, E::windows1252), -1);
    EXPECT_EQ(conversion_for(E::cp1250, E::windows1252), nullptr);
    EXPECT_EQ(conversion_between(E::cp1250, E::windows1252).kind, ConversionKind::none);
    EXPECT_EQ(conversion_between(E::utf8, E::windows1252).kind, ConversionKind::none);
    EXPECT_EQ(conversion_between(E::windows1252, E::cp1250).kind, ConversionKind::bytes);
    EXPECT_EQ(conversion_between(E::windows1252, E::utf8).kind, ConversionKind::to_utf8);
}

}  // namespace
