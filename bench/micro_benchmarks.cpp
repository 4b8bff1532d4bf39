// Micro-benchmarks of the routines every request runs: the letter
// translation, the line processor, the bar builder, the encoding lookup and
// the document loop that cuts a file into pieces.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

#include "encodings/letter_table.h"
#include "encodings/translation.h"
#include "encodings/utf8.h"
#include "gateway/document.h"
#include "gateway/exchange.h"
#include "gateway/gateway.h"
#include "request/output.h"
#include "request/request.h"
#include "gateway/bar.h"
#include "gateway/directives.h"
#include "gateway/document.h"

namespace {

// The letter of each position of the letter table, as UTF-8, for writing the
// sample text below in CP1250.
constexpr std::string_view position_letters =
    "ÁÂĂÄĄĆÇČĎĐÉĘËĚÍÎĹŁĽŃŇÓÔŐÖ÷ŘŔŠŞŚŤŢŮÚŰÜÝŽŹŻáâăäąćçčďđéęëěíîĺłľńňóôőö÷řŕšşśťţůúűüýžźż";

// Sentences of Czech prose; about one byte in ten is an accented letter.
constexpr std::string_view czech_sentences[] = {
    "Babička nám vždycky vyprávěla, jak se v zimě jezdilo na saních do města.",
    "Kdo chce dojet vlakem do Brna, musí v Kolíně přestoupit na rychlík.",
    "Letošní léto bylo teplé, a tak se na zahradě urodilo hodně rajčat a okurek.",
    "Učitelka požádala děti, aby si do pondělí přečetly první kapitolu.",
    "Zítra bude podle předpovědi pršet, proto si vezměte deštník a kabát.",
    "Na kopci za vesnicí stojí kostel, jehož věž je vidět z dálky.",
    "Při procházce lesem jsme potkali srnu, která se ani trochu nebála.",
    "Dědeček opravoval hodiny a v dílně měl stovky drobných součástek.",
    "Žáci museli napsat slohovou práci o tom, co dělali o prázdninách.",
    "Ředitel podniku oznámil, že se bude stavět nová hala.",
    "Slovenská kuchyňa je známa bryndzovými haluškami a kapustnicou.",
    "V Bratislave sme sa prechádzali po nábreží Dunaja až do večera.",
};

// One UTF-8 character from text at i, advancing i.
std::string_view next_character(std::string_view text, std::size_t &i)
{
    std::size_t length = static_cast<unsigned char>(text[i]) < 0x80 ? 1 : 2;
    std::string_view character = text.substr(i, length);
    i += length;
    return character;
}

// UTF-8 text of ASCII and table letters, written in CP1250.
std::string cp1250_of(std::string_view utf8)
{
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        std::string_view character = next_character(utf8, i);
        if (character.size() == 1) {
            out += character;
            continue;
        }
        std::size_t position = 0;
        for (std::size_t j = 0; j < position_letters.size(); ++position)
            if (next_character(position_letters, j) == character)
                break;
        out += static_cast<char>(letter_rows[index_of(EncodingId::cp1250)][position]);
    }
    return out;
}

// Lines of about 100 bytes ending in a line feed, size bytes in all, of
// sentences in an order that does not repeat: a text that repeats would let
// the branch predictor learn it and flatter loops with branches.
std::string czech_prose(std::size_t size)
{
    std::string sentences[std::size(czech_sentences)];
    for (std::size_t i = 0; i < std::size(czech_sentences); ++i)
        sentences[i] = cp1250_of(czech_sentences[i]);
    std::string text;
    std::size_t line_start = 0;
    std::uint32_t seed = 1250;
    while (text.size() < size) {
        seed = seed * 1103515245u + 12345u;
        text += sentences[(seed >> 8) % std::size(sentences)];
        bool line_full = text.size() - line_start > 100;
        text += line_full ? '\n' : ' ';
        if (line_full)
            line_start = text.size();
    }
    text.resize(size);
    return text;
}

// Every byte below 0x80.
std::string ascii_text(std::size_t size)
{
    std::string text;
    while (text.size() < size)
        text += "<p>Plain text without a single accented letter in it, as markup often is.</p>\n";
    text.resize(size);
    return text;
}

// Converts CP1250 to ISO-8859-2 and back: each call converts every byte (and
// builds the map, 340 steps), and the text is the same at every iteration.
void round_trip(benchmark::State &state, std::string text)
{
    for (auto _ : state) {
        translate_text(text, EncodingId::cp1250, EncodingId::iso8859_2);
        translate_text(text, EncodingId::iso8859_2, EncodingId::cp1250);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 *
                            static_cast<std::int64_t>(text.size()));
}

void BM_TranslateCzechText(benchmark::State &state)
{
    round_trip(state, czech_prose(1 << 20));
}
BENCHMARK(BM_TranslateCzechText);

void BM_TranslateAsciiText(benchmark::State &state)
{
    round_trip(state, ascii_text(1 << 20));
}
BENCHMARK(BM_TranslateAsciiText);

// The prose with nine accented letters in ten written without the accent
// (each becomes an 'e'): about one byte in a hundred above 0x7F.
std::string sparse_prose(std::size_t size)
{
    std::string text = czech_prose(size);
    std::size_t high = 0;
    for (char &c : text) {
        if (static_cast<unsigned char>(c) >= 0x80 && high++ % 10 != 0)
            c = 'e';
    }
    return text;
}

// 1 MiB of CP1250 prose written out as UTF-8, by each loop the processor has
// (the argument: 0 bytes alone, 1 AVX2, 2 AVX-512).
void encode_benchmark(benchmark::State &state, const std::string &text)
{
    auto vectors = static_cast<Vectors>(state.range(0));
    if (vectors > processor_vectors()) {
        state.SkipWithError("the processor lacks these vectors");
        return;
    }
    std::string out(utf8_room_for(text.size()), ' ');
    const Utf8Map &map = *utf8_map_for(EncodingId::cp1250);
    for (auto _ : state) {
        benchmark::DoNotOptimize(encode_utf8_with(vectors, map, text, out.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}

void BM_EncodeUtf8CzechText(benchmark::State &state)
{
    encode_benchmark(state, czech_prose(1 << 20));
}
BENCHMARK(BM_EncodeUtf8CzechText)->DenseRange(0, 2);

void BM_EncodeUtf8SparseText(benchmark::State &state)
{
    encode_benchmark(state, sparse_prose(1 << 20));
}
BENCHMARK(BM_EncodeUtf8SparseText)->DenseRange(0, 2);

void BM_EncodeUtf8AsciiText(benchmark::State &state)
{
    encode_benchmark(state, ascii_text(1 << 20));
}
BENCHMARK(BM_EncodeUtf8AsciiText)->DenseRange(0, 2);

// The same prose in UTF-8 read in as ISO-8859-2 (bytes counted on the UTF-8 side).
void BM_DecodeUtf8CzechText(benchmark::State &state)
{
    std::string text = czech_prose(1 << 20);
    std::string utf8(utf8_room_for(text.size()), ' ');
    utf8.resize(encode_utf8(*utf8_map_for(EncodingId::cp1250), text, utf8.data()));
    std::string out(utf8.size(), ' ');
    const CodePointMap *map = code_point_map_for(EncodingId::iso8859_2);
    for (auto _ : state) {
        Utf8Carry carry{};
        benchmark::DoNotOptimize(decode_utf8(utf8, out.data(), carry, map));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(utf8.size()));
}
BENCHMARK(BM_DecodeUtf8CzechText);

// One line of prose with the map built, as the line processor converts it.
void BM_TranslateCzechLine(benchmark::State &state)
{
    std::string line = czech_prose(100);
    std::string out(line.size(), ' ');
    const TranslationMap *map = conversion_for(EncodingId::cp1250, EncodingId::iso8859_2);
    for (auto _ : state) {
        translate_bytes(*map, line.data(), out.data(), line.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_TranslateCzechLine);

// An exchange with the rooms a front end gives it.
struct BenchExchange {
    Exchange     x;
    OutputBuffer output;
    ReadBlock    documents;
    TreeCache    trees;
};

// The exchange of a request for /docs/index.html through to88592.exe, with
// the response going to /dev/null.
Exchange &start_request()
{
    static BenchExchange room;
    static int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    Exchange &x = room.x;
    output_to_fd(x.out, room.output.bytes, null_fd);
    x.read_block = room.documents.bytes;
    x.tree_cache = &room.trees;
    x.request = {};
    x.request.script_name = "/cgi-bin/to88592.exe";
    x.request.path_info = "/docs/index.html";
    x.request.query_string = "lang=cs";
    x.request.request_method = "GET";
    set_up_gateway(x);
    return x;
}

void line_benchmark(benchmark::State &state, std::string_view utf8_line)
{
    Exchange &x = start_request();
    std::string line = cp1250_of(utf8_line);
    for (auto _ : state)
        write_marked_piece(x, line);
    output_flush(x.out);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(line.size()));
}

void BM_ProcessLinePlain(benchmark::State &state)
{
    line_benchmark(state, "<p>Babička nám vždycky vyprávěla, jak se v zimě jezdilo na "
                          "<a href=\"saně.html\">saních</a> do města.</p>\n");
}
BENCHMARK(BM_ProcessLinePlain);

void BM_ProcessLineComment(benchmark::State &state)
{
    line_benchmark(state, "<!-- navigace --><p>Letošní léto bylo teplé, a tak se na zahradě "
                          "urodilo hodně rajčat.</p>\n");
}
BENCHMARK(BM_ProcessLineComment);

void BM_ProcessLinePlaceholder(benchmark::State &state)
{
    line_benchmark(state, "<meta http-equiv=\"Content-Type\" content=\"text/html; "
                          "charset=__CHARSET__\"><title>Zkušební stránka</title>\n");
}
BENCHMARK(BM_ProcessLinePlaceholder);

void BM_ProcessLineMycharset(benchmark::State &state)
{
    line_benchmark(state, "<!--MYCHARSET=CP1250--><p>Učitelka požádala děti, aby si do "
                          "pondělí přečetly první kapitolu.</p>\n");
}
BENCHMARK(BM_ProcessLineMycharset);

void BM_ProcessLineBar(benchmark::State &state)
{
    line_benchmark(state, "<p>Zvolte kódování:</p><!--BAR LONG--><p>Děkujeme.</p>\n");
}
BENCHMARK(BM_ProcessLineBar);

void BM_BuildBar(benchmark::State &state)
{
    Exchange &x = start_request();
    std::string bar;
    for (auto _ : state) {
        build_bar(x, bar, std::nullopt);
        benchmark::DoNotOptimize(bar.data());
    }
}
BENCHMARK(BM_BuildBar);

void BM_BuildBarFromDirective(benchmark::State &state)
{
    Exchange &x = start_request();
    std::string bar;
    std::string_view line = "<!--BAR SHORT WHICH E SEP=|--><p>text</p>\n";
    for (auto _ : state) {
        build_bar(x, bar, line);
        benchmark::DoNotOptimize(bar.data());
    }
}
BENCHMARK(BM_BuildBarFromDirective);

void BM_FindEncoding(benchmark::State &state)
{
    // The first alias, a code name from a script name, the last alias, none.
    constexpr std::string_view names[] = {"ASCII", "88592", "Macintosh", "UTF-8"};
    std::string_view name = names[state.range(0)];
    for (auto _ : state) {
        benchmark::DoNotOptimize(name);
        benchmark::DoNotOptimize(find_encoding(name));
    }
    state.SetLabel(std::string(name));
}
BENCHMARK(BM_FindEncoding)->DenseRange(0, 3);

// A document answer for a file of Czech prose in lines of about 100 bytes:
// the document loop without the process around it.
void BM_ServeDocument(benchmark::State &state)
{
    std::string document = czech_prose(static_cast<std::size_t>(state.range(0)));
    char path[] = "/tmp/tessaline-bench-XXXXXX.html";
    int fd = ::mkstemps(path, 5);
    if (fd < 0 || ::write(fd, document.data(), document.size()) != static_cast<ssize_t>(document.size())) {
        state.SkipWithError("cannot write the document");
        return;
    }
    ::close(fd);
    Exchange &x = start_request();
    x.request.path_translated = path;
    for (auto _ : state) {
        decide_answer(x, "bench");
        send_answer_body(x);
        close_answer(x.answer);
        output_flush(x.out);
    }
    ::unlink(path);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(document.size()));
}
BENCHMARK(BM_ServeDocument)->Arg(10 * 1024)->Arg(4 * 1024 * 1024);

}  // namespace

BENCHMARK_MAIN();
