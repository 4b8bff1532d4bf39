// Form data decoding. The first byte picks the mode:
// - raw: the rest is decoded as it stands; the pairs must be the ones its raw
//   "=" and "&" bytes mark, each no longer than its piece, and a piece without
//   "%" must decode to itself with "+" made a space;
// - round trip: the rest is taken as names and values separated by 0x1E, each
//   is encoded (escapes of either case, "+" for a space, safe bytes plain, the
//   choice made by the data itself), and decoding must give them back.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "request/form_data.h"
#include "request/request.h"

namespace {

// The fields of the one input being decoded.
FormFields form_fields{};

struct Piece {
    std::string_view name;
    std::string_view value;
};

// Where the raw bytes put the pairs: a name up to "=", a value up to "&".
std::vector<Piece> raw_pairs(std::string_view data)
{
    std::vector<Piece> pairs;
    while (!data.empty()) {
        std::size_t equals = data.find('=');
        if (equals == std::string_view::npos)
            break;
        std::string_view rest = data.substr(equals + 1);
        std::size_t amp = rest.find('&');
        pairs.push_back({data.substr(0, equals), rest.substr(0, amp)});
        if (amp == std::string_view::npos)
            break;
        data = rest.substr(amp + 1);
    }
    return pairs;
}

std::vector<FormField *> fields()
{
    std::vector<FormField *> list;
    for (FormField &field : form_fields)
        list.push_back(&field);
    return list;
}

void check_plain_piece(std::string_view piece, const char *decoded)
{
    FUZZ_CHECK(std::strlen(decoded) <= piece.size());
    if (piece.find('%') != std::string_view::npos)
        return;
    std::string expected(up_to_zero(piece));
    for (char &c : expected)
        if (c == '+')
            c = ' ';
    FUZZ_CHECK(expected == decoded);
}

void run_raw(std::string_view data)
{
    // An exact copy on the heap, so that a read past its end is caught.
    std::vector<char> copy(data.begin(), data.end());
    FUZZ_CHECK(parse_form_data(form_fields, copy.data(), copy.size()) == 0);
    std::vector<Piece> expected = raw_pairs(data);
    std::vector<FormField *> got = fields();
    FUZZ_CHECK(got.size() == expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        check_plain_piece(expected[i].name, got[i]->name);
        check_plain_piece(expected[i].value, got[i]->value);
    }
}

std::string encode(std::string_view text, std::string_view style)
{
    static const char upper[] = "0123456789ABCDEF";
    static const char lower[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        unsigned char how = style.empty() ? 0 : static_cast<unsigned char>(style[i % style.size()]);
        bool safe = b > 0x20 && b != '%' && b != '+' && b != '&' && b != '=' && b != 0x7f;
        if (b == ' ' && (how & 1)) {
            out += '+';
        } else if (safe && (how & 2)) {
            out += static_cast<char>(b);
        } else {
            const char *digits = (how & 4) ? lower : upper;
            out += '%';
            out += digits[b >> 4];
            out += digits[b & 15];
        }
    }
    return out;
}

void run_round_trip(std::string_view data)
{
    // The first part styles the encoding; the others alternate name, value.
    std::vector<std::string_view> texts;
    std::string_view style;
    {
        std::size_t at = data.find(part_separator);
        style = data.substr(0, at);
        data = at == std::string_view::npos ? std::string_view() : data.substr(at + 1);
        while (!data.empty()) {
            at = data.find(part_separator);
            texts.push_back(data.substr(0, at));
            if (at == std::string_view::npos)
                break;
            data.remove_prefix(at + 1);
        }
    }
    if (texts.size() % 2)
        texts.emplace_back();
    std::string encoded;
    for (std::size_t i = 0; i < texts.size(); i += 2) {
        if (i > 0)
            encoded += '&';
        encoded += encode(texts[i], style) + "=" + encode(texts[i + 1], style);
    }
    std::vector<char> copy(encoded.begin(), encoded.end());
    FUZZ_CHECK(parse_form_data(form_fields, copy.data(), copy.size()) == 0);
    std::vector<FormField *> got = fields();
    FUZZ_CHECK(got.size() == texts.size() / 2);
    for (std::size_t i = 0; i < got.size(); ++i) {
        FUZZ_CHECK(up_to_zero(texts[2 * i]) == got[i]->name);
        FUZZ_CHECK(up_to_zero(texts[2 * i + 1]) == got[i]->value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    std::string_view data(reinterpret_cast<const char *>(bytes), size);
    if (take_choice(data, 2) == 0)
        run_raw(data);
    else
        run_round_trip(data);
    release_form_fields(form_fields);
    FUZZ_CHECK(form_fields.first == nullptr && form_fields.texts == nullptr);
    return 0;
}
