#include "gateway/markup_scan.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "encodings/conversion.h"
#include "gateway/pieces.h"
#include "gateway/html_tag.h"

// The elements whose text a browser reads as raw text, up to their end tag.
inline constexpr std::array<std::string_view, 10> raw_elements{
    "script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript", "plaintext"};
inline constexpr std::uint8_t script_element = 0;
inline constexpr std::uint8_t iframe_element = 5;
inline constexpr std::uint8_t plaintext_element = 9;
inline constexpr std::size_t longest_raw_element = 9;
static_assert(raw_elements.size() <= 16, "the candidates fit in their bits");

// For each place in a name and each lower-case letter, the raw text
// elements whose names have that letter there.
using CandidateTable = std::array<std::array<std::uint16_t, 26>, longest_raw_element>;
static constexpr CandidateTable make_candidates()
{
    CandidateTable table{};
    for (std::size_t e = 0; e < raw_elements.size(); ++e) {
        for (std::size_t k = 0; k < raw_elements[e].size(); ++k)
            table[k][static_cast<std::size_t>(raw_elements[e][k] - 'a')] |= static_cast<std::uint16_t>(1u << e);
    }
    return table;
}
static constexpr CandidateTable candidate_table = make_candidates();

void start_scan(MarkupScan &scan)
{
    // The rest is set by the state that reads it.
    scan.state = ScanState::data;
    scan.held = 0;
}

bool may_begin_link_tag(char c)
{
    c = static_cast<char>(c | 0x20);
    return c == 'a' || c == 'f' || c == 'i' || c == 'l';
}

static bool is_space(unsigned char c)
{
    return is_html_space(static_cast<char>(c));
}

static bool is_letter(unsigned char c)
{
    return is_ascii_letter(static_cast<char>(c));
}

static unsigned char lower(unsigned char c)
{
    return static_cast<unsigned char>(c | 0x20);
}

// True in the states where a character's meaning depends on what it is
// written as (a letter or white space): a character that is not ASCII is
// then read whole, through the conversion.
static bool reads_characters(ScanState state)
{
    switch (state) {
    case ScanState::tag_open:
    case ScanState::end_tag_open:
    case ScanState::tag_name:
    case ScanState::before_attribute_name:
    case ScanState::attribute_name:
    case ScanState::after_attribute_name:
    case ScanState::before_attribute_value:
    case ScanState::value_unquoted:
    case ScanState::raw_end_name:
    case ScanState::script_end_name:
    case ScanState::escaped_less_than:
    case ScanState::escaped_end_name:
    case ScanState::double_escape_start:
    case ScanState::double_escape_end:
        return true;
    default:
        return false;
    }
}

// For each length of a name, the raw text elements whose names are that long.
static constexpr std::array<std::uint16_t, longest_raw_element + 2> make_lengths()
{
    std::array<std::uint16_t, longest_raw_element + 2> lengths{};
    for (std::size_t e = 0; e < raw_elements.size(); ++e)
        lengths[raw_elements[e].size()] |= static_cast<std::uint16_t>(1u << e);
    return lengths;
}
static constexpr std::array<std::uint16_t, longest_raw_element + 2> candidates_of_length = make_lengths();

// The state after a start tag whose name the candidates and its length leave:
// the element's raw text when it names one, else data.
static ScanState after_start_tag(MarkupScan &scan, std::uint16_t candidates, std::size_t length)
{
    std::uint16_t named = candidates & candidates_of_length[std::min(length, longest_raw_element + 1)];
    if (named == 0)
        return ScanState::data;
    scan.element = static_cast<std::uint8_t>(std::countr_zero(named));
    return scan.element == script_element      ? ScanState::script
           : scan.element == plaintext_element ? ScanState::plaintext
                                               : ScanState::raw_text;
}

// A start tag's name has ended: the text after the tag is raw text when it names such an element.
static void end_start_tag(MarkupScan &scan)
{
    scan.state = after_start_tag(scan, scan.candidates, scan.matched);
}

// The ">" of a tag.
[[gnu::always_inline]] static inline void end_tag(MarkupScan &scan)
{
    if (scan.end_tag)
        scan.state = ScanState::data;
    else
        end_start_tag(scan);
}

// One more letter of an end tag's name in raw text: false when the name is
// not the element's any more.
static bool matches_element(MarkupScan &scan, std::string_view name, unsigned char c)
{
    if (!is_letter(c) || scan.matched >= name.size() || lower(c) != static_cast<unsigned char>(name[scan.matched]))
        return false;
    ++scan.matched;
    return true;
}

// An end tag's name in raw text: the end tag ends the text when the name is
// the element's whole; else the text goes on in `text`, c read again there.
// Gives false when c is to be read again.
static bool end_name(MarkupScan &scan, std::string_view name, unsigned char c, ScanState text)
{
    if (scan.matched == name.size() && (is_space(c) || c == '/' || c == '>')) {
        scan.end_tag = true;
        scan.state = c == '>' ? ScanState::data : ScanState::before_attribute_name;
        return true;
    }
    if (matches_element(scan, name, c))
        return true;
    scan.state = text;
    return false;
}

// A start tag whose name begins with the letter c.
static void open_start_tag(MarkupScan &scan, unsigned char c)
{
    scan.state = ScanState::tag_name;
    scan.end_tag = false;
    scan.matched = 1;
    scan.candidates = candidate_table[0][lower(c) - 'a'];
}

// Reads one character as the reader gets it (other_char for one that is not ASCII).
[[gnu::always_inline]] static inline void step(MarkupScan &scan, unsigned char c)
{
    const std::string_view script_name = raw_elements[script_element];
    for (;;) {  // once more for a character read again in the next state
        switch (scan.state) {
        case ScanState::data:
            if (c == '<')
                scan.state = ScanState::tag_open;
            return;
        case ScanState::tag_open:
            if (is_letter(c)) {
                open_start_tag(scan, c);
            } else if (c == '!') {
                scan.state = ScanState::declaration_open;
            } else if (c == '/') {
                scan.state = ScanState::end_tag_open;
            } else if (c == '?') {
                scan.state = ScanState::bogus_comment;
            } else {
                scan.state = ScanState::data;
                continue;
            }
            return;
        case ScanState::end_tag_open:
            if (is_letter(c)) {
                scan.state = ScanState::tag_name;
                scan.end_tag = true;
                scan.candidates = 0;
            } else {
                scan.state = c == '>' ? ScanState::data : ScanState::bogus_comment;
            }
            return;
        case ScanState::declaration_open:
            if (c == '-') {
                scan.state = ScanState::declaration_dash;
                return;
            }
            scan.state = ScanState::bogus_comment;
            continue;
        case ScanState::declaration_dash:
            if (c == '-') {
                scan.state = ScanState::comment_start;
                return;
            }
            scan.state = ScanState::bogus_comment;
            continue;
        case ScanState::bogus_comment:
            if (c == '>')
                scan.state = ScanState::data;
            return;
        case ScanState::comment_start:
        case ScanState::comment_start_dash:
            if (c == '>') {  // "<!-->" and "<!--->" end where they begin
                scan.state = ScanState::data;
                return;
            }
            if (c == '-') {
                scan.state = scan.state == ScanState::comment_start ? ScanState::comment_start_dash
                                                                    : ScanState::comment_end;
                return;
            }
            scan.state = ScanState::comment;
            continue;
        case ScanState::comment:
            if (c == '-')
                scan.state = ScanState::comment_end_dash;
            return;
        case ScanState::comment_end_dash:
            if (c == '-') {
                scan.state = ScanState::comment_end;
                return;
            }
            scan.state = ScanState::comment;
            continue;
        case ScanState::comment_end:
            if (c == '>')
                scan.state = ScanState::data;
            else if (c == '!')
                scan.state = ScanState::comment_end_bang;
            else if (c != '-')
                scan.state = ScanState::comment;
            return;
        case ScanState::comment_end_bang:
            if (c == '>')
                scan.state = ScanState::data;
            else
                scan.state = c == '-' ? ScanState::comment_end_dash : ScanState::comment;
            return;
        case ScanState::tag_name:
            if (is_space(c) || c == '/') {
                scan.state = ScanState::before_attribute_name;
            } else if (c == '>') {
                end_tag(scan);
            } else if (scan.candidates) {
                bool letter = is_letter(c) && scan.matched < longest_raw_element;
                scan.candidates = letter ? scan.candidates & candidate_table[scan.matched][lower(c) - 'a'] : 0;
                ++scan.matched;
            }
            return;
        case ScanState::before_attribute_name:
            if (c == '>')
                end_tag(scan);
            else if (!is_space(c) && c != '/')
                scan.state = ScanState::attribute_name;
            return;
        case ScanState::attribute_name:
            if (is_space(c))
                scan.state = ScanState::after_attribute_name;
            else if (c == '/')
                scan.state = ScanState::before_attribute_name;
            else if (c == '=')
                scan.state = ScanState::before_attribute_value;
            else if (c == '>')
                end_tag(scan);
            return;
        case ScanState::after_attribute_name:
            if (c == '/')
                scan.state = ScanState::before_attribute_name;
            else if (c == '=')
                scan.state = ScanState::before_attribute_value;
            else if (c == '>')
                end_tag(scan);
            else if (!is_space(c))
                scan.state = ScanState::attribute_name;
            return;
        case ScanState::before_attribute_value:
            if (c == '"')
                scan.state = ScanState::value_double;
            else if (c == '\'')
                scan.state = ScanState::value_single;
            else if (c == '>')
                end_tag(scan);
            else if (!is_space(c))
                scan.state = ScanState::value_unquoted;
            return;
        case ScanState::value_double:
        case ScanState::value_single:
            if (c == (scan.state == ScanState::value_double ? '"' : '\''))
                scan.state = ScanState::before_attribute_name;
            return;
        case ScanState::value_unquoted:
            if (is_space(c))
                scan.state = ScanState::before_attribute_name;
            else if (c == '>')
                end_tag(scan);
            return;
        case ScanState::raw_text:
            if (c == '<')
                scan.state = ScanState::raw_less_than;
            return;
        case ScanState::raw_less_than:
            if (c == '/') {
                scan.state = ScanState::raw_end_name;
                scan.matched = 0;
                return;
            }
            scan.state = ScanState::raw_text;
            continue;
        case ScanState::raw_end_name:
            if (end_name(scan, raw_elements[scan.element], c, ScanState::raw_text))
                return;
            continue;
        case ScanState::script:
            if (c == '<')
                scan.state = ScanState::script_less_than;
            return;
        case ScanState::script_less_than:
            if (c == '/') {
                scan.state = ScanState::script_end_name;
                scan.matched = 0;
                return;
            }
            if (c == '!') {
                scan.state = ScanState::escape_start;
                return;
            }
            scan.state = ScanState::script;
            continue;
        case ScanState::script_end_name:
            if (end_name(scan, script_name, c, ScanState::script))
                return;
            continue;
        case ScanState::escape_start:
        case ScanState::escape_start_dash:
            if (c == '-') {
                scan.state = scan.state == ScanState::escape_start ? ScanState::escape_start_dash
                                                                   : ScanState::escaped_dash_dash;
                return;
            }
            scan.state = ScanState::script;
            continue;
        case ScanState::escaped:
        case ScanState::escaped_dash:
        case ScanState::escaped_dash_dash:
            if (c == '-')
                scan.state = scan.state == ScanState::escaped ? ScanState::escaped_dash : ScanState::escaped_dash_dash;
            else if (c == '<')
                scan.state = ScanState::escaped_less_than;
            else if (c == '>' && scan.state == ScanState::escaped_dash_dash)
                scan.state = ScanState::script;
            else
                scan.state = ScanState::escaped;
            return;
        case ScanState::escaped_less_than:
            scan.matched = 0;
            if (c == '/') {
                scan.state = ScanState::escaped_end_name;
                return;
            }
            scan.state = is_letter(c) ? ScanState::double_escape_start : ScanState::escaped;
            continue;
        case ScanState::escaped_end_name:
            if (end_name(scan, script_name, c, ScanState::escaped))
                return;
            continue;
        case ScanState::double_escape_start:
            if (is_space(c) || c == '/' || c == '>') {
                scan.state = scan.matched == script_name.size() ? ScanState::double_escaped : ScanState::escaped;
                return;
            }
            if (matches_element(scan, script_name, c))
                return;
            scan.state = ScanState::escaped;
            continue;
        case ScanState::double_escaped:
        case ScanState::double_escaped_dash:
        case ScanState::double_escaped_dash_dash:
            if (c == '-')
                scan.state = scan.state == ScanState::double_escaped ? ScanState::double_escaped_dash
                                                                     : ScanState::double_escaped_dash_dash;
            else if (c == '<')
                scan.state = ScanState::double_escaped_less_than;
            else if (c == '>' && scan.state == ScanState::double_escaped_dash_dash)
                scan.state = ScanState::script;
            else
                scan.state = ScanState::double_escaped;
            return;
        case ScanState::double_escaped_less_than:
            if (c == '/') {
                scan.state = ScanState::double_escape_end;
                scan.matched = 0;
                return;
            }
            scan.state = ScanState::double_escaped;
            continue;
        case ScanState::double_escape_end:
            if (is_space(c) || c == '/' || c == '>') {
                scan.state = scan.matched == script_name.size() ? ScanState::escaped : ScanState::double_escaped;
                return;
            }
            if (matches_element(scan, script_name, c))
                return;
            scan.state = ScanState::double_escaped;
            continue;
        case ScanState::plaintext:
            return;
        }
    }
}

void enter_tag(MarkupScan &scan)
{
    scan.state = ScanState::tag_open;
}

void leave_start_tag(MarkupScan &scan, std::string_view name)
{
    // Of the tags read whole, only an iframe's text is raw text.
    std::string_view iframe = raw_elements[iframe_element];
    bool same = name.size() == iframe.size();
    for (std::size_t k = 0; same && k < name.size(); ++k)
        same = lower(static_cast<unsigned char>(name[k])) == static_cast<unsigned char>(iframe[k]);
    scan.state = same ? ScanState::raw_text : ScanState::data;
    scan.element = iframe_element;
}

void end_waiting_char(MarkupScan &scan)
{
    for (; scan.held > 0; --scan.held)
        step(scan, ' ');
}

// Where the first of a and b stands in text from from to limit; limit when neither does.
static std::size_t find_either(std::string_view text, std::size_t from, std::size_t limit, char a, char b)
{
#if defined(__x86_64__)
    const __m128i va = _mm_set1_epi8(a);
    const __m128i vb = _mm_set1_epi8(b);
    for (; from + 16 <= limit; from += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text.data() + from));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb))));
        if (mask != 0)
            return from + static_cast<std::size_t>(std::countr_zero(mask));
    }
#endif
    for (; from < limit; ++from) {
        if (text[from] == a || text[from] == b)
            return from;
    }
    return limit;
}

static std::size_t find_byte(std::string_view text, std::size_t from, std::size_t limit, char c)
{
    const void *found = std::memchr(text.data() + from, c, limit - from);
    return found ? static_cast<std::size_t>(static_cast<const char *>(found) - text.data()) : limit;
}

// Past the ASCII bytes from from on that leave the state as it is: none of
// stops, and not white space when spaces stop too.
static std::size_t skip_plain(std::string_view text, std::size_t from, std::size_t limit, std::string_view stops)
{
    while (from < limit) {
        auto b = static_cast<unsigned char>(text[from]);
        if (b >= 0x80 || is_space(b) || stops.find(static_cast<char>(b)) != std::string_view::npos)
            break;
        ++from;
    }
    return from;
}

// Reads the character that the walk waits for on with the first bytes of text.
static std::size_t finish_waiting_char(MarkupScan &scan, std::string_view text, std::size_t from,
                                       const Conversion &conversion)
{
    if (conversion.kind != ConversionKind::from_utf8) {
        end_waiting_char(scan);
        return from;
    }
    std::array<char, 2 * scan_char_bytes> joined{};
    std::size_t held = scan.held;
    std::size_t taken = std::min(text.size() - from, scan_char_bytes);
    std::memcpy(joined.data(), scan.waiting.data(), held);
    std::memcpy(joined.data() + held, text.data() + from, taken);
    OutputChar c = output_char({joined.data(), held + taken}, 0, &conversion);
    if (c.length == 0) {  // the text is too short to end it
        std::memcpy(scan.waiting.data() + held, text.data() + from, taken);
        scan.held = static_cast<std::uint8_t>(held + taken);
        return text.size();
    }
    if (c.length == 1) {  // the character is broken: each of its bytes is a space
        end_waiting_char(scan);
        return from;
    }
    scan.held = 0;
    step(scan, c.byte);
    return from + c.length - held;
}

// The bytes that end a tag's name, or that only the conversion can tell. A
// "<" or "_" may begin a directive's marker: the name is read on byte by
// byte from there, as the bytes of a marker are not the walk's to pass.
static constexpr std::array<bool, 256> stops_name = [] {
    std::array<bool, 256> stops{};
    for (unsigned b = 0; b < 256; ++b)
        stops[b] = b >= 0x80 || is_html_space(static_cast<char>(b)) || b == '/' || b == '>' || b == '<' || b == '_';
    return stops;
}();

// Reads the tag whose "<" ends before from, as far as its name and its end
// when no attribute comes between (most tags of a page are such): where the
// walk goes on.
[[gnu::always_inline]] static inline std::size_t open_tag(MarkupScan &scan, std::string_view text, std::size_t from,
                                                          std::size_t limit)
{
    std::size_t i = from;
    bool end = i + 1 < limit && text[i] == '/';
    i += end;
    if (i == limit || !is_letter(static_cast<unsigned char>(text[i]))) {
        scan.state = ScanState::tag_open;
        return from;
    }
    std::uint16_t candidates = end ? 0 : candidate_table[0][lower(static_cast<unsigned char>(text[i])) - 'a'];
    std::size_t matched = 1;
    for (++i; i < limit; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (stops_name[c]) {
            if (c == '>') {
                scan.state = end ? ScanState::data : after_start_tag(scan, candidates, matched);
                return i + 1;
            }
            break;
        }
        if (candidates) {
            bool letter = is_letter(c) && matched < longest_raw_element;
            candidates = letter ? candidates & candidate_table[matched][lower(c) - 'a'] : 0;
            ++matched;
        }
    }
    // The tag goes on: the walk keeps what its name has told so far.
    scan.state = ScanState::tag_name;
    scan.end_tag = end;
    scan.candidates = candidates;
    scan.matched = static_cast<std::uint8_t>(matched);
    return i;
}

// --- the walk through data: the "<" found, and the markers watched for ---

// What the byte after a "<" tells at once.
enum TagClass : std::uint8_t {
    tag_letter = 1,  // a letter: a start tag's name begins
    tag_link = 2,    // a letter a tag whose link may be rewritten begins with
    tag_slash = 4,   // an end tag may follow
    tag_bang = 8,    // a comment may follow
};
static constexpr std::array<std::uint8_t, 256> tag_classes = [] {
    std::array<std::uint8_t, 256> classes{};
    for (unsigned b = 0; b < 256; ++b) {
        auto c = static_cast<char>(b);
        char folded = static_cast<char>(c | 0x20);
        bool link = is_ascii_letter(c) && (folded == 'a' || folded == 'f' || folded == 'i' || folded == 'l');
        classes[b] = static_cast<std::uint8_t>((is_ascii_letter(c) ? tag_letter : 0) | (link ? tag_link : 0) |
                                               (c == '/' ? tag_slash : 0) | (c == '!' ? tag_bang : 0));
    }
    return classes;
}();

// The bytes past a "<" that a tag of one letter takes ("</p>"): the vectors
// take a block's "<" only where these lie before the limit as well.
inline constexpr std::size_t short_tag_reach = 3;

// Why the walk through data stopped.
enum class DataStop : std::uint8_t {
    none,       // it went as far as it was to go
    link_tag,   // at the "<" of a tag whose link may be rewritten, for the caller to read
    left_data,  // a tag goes on past its name, or the text after it is not data
    marker,     // at a marker, which the watch notes
};

// Where the walk through data stands, and why it stopped there.
struct DataWalk {
    std::size_t at;
    DataStop    stop;
};

// Takes the walk from the "<" (or watched "_") at `at` on: a tag that ends
// where its name does is read where it stands.
static DataWalk take_data_event(MarkupScan &scan, std::string_view text, std::size_t at, std::size_t limit,
                                bool links, char after, MarkerWatch *watch)
{
    if (text[at] == '_') {  // only a watch looks for these
        if (marker_begins(*watch, at))
            return {at, DataStop::marker};
        return {at + 1, DataStop::none};
    }
    auto next = static_cast<unsigned char>(at + 1 < text.size() ? text[at + 1] : after);
    std::uint8_t next_class = tag_classes[next];
    if ((next_class & tag_bang) && watch && marker_begins(*watch, at))
        return {at, DataStop::marker};
    if (links && (next_class & tag_link))
        return {at, DataStop::link_tag};
    // The tags of one letter that end at once ("<p>", "</p>") leave the walk in data.
    if (at + short_tag_reach < limit) {
        auto second = static_cast<unsigned char>(text[at + 2]);
        if ((next_class & tag_letter) && second == '>')
            return {at + 3, DataStop::none};
        if ((next_class & tag_slash) && (tag_classes[second] & tag_letter) && text[at + 3] == '>')
            return {at + 4, DataStop::none};
    }
    std::size_t past = open_tag(scan, text, at + 1, limit);
    return {past, scan.state == ScanState::data ? DataStop::none : DataStop::left_data};
}

// The first "<", or watched "_", from from on before limit; limit when none.
static std::size_t find_data_event_bytes(std::string_view text, std::size_t from, std::size_t limit, bool unders)
{
    for (; from < limit; ++from) {
        if (text[from] == '<' || (unders && text[from] == '_'))
            return from;
    }
    return limit;
}

// The walk through data from i on, taking the events before `until` (found
// 16 bytes at a time with vectors, else byte by byte); it goes on to `until`
// when it stops at none.
static DataWalk walk_data_bytes(MarkupScan &scan, std::string_view text, std::size_t i, std::size_t until,
                                std::size_t limit, bool links, char after, MarkerWatch *watch, bool vectors)
{
    while (i < until) {
        std::size_t at = vectors ? find_either(text, i, until, '<', watch ? '_' : '<')
                                 : find_data_event_bytes(text, i, until, watch != nullptr);
        if (at == until)
            break;
        DataWalk walk = take_data_event(scan, text, at, limit, links, after, watch);
        if (walk.stop != DataStop::none)
            return walk;
        i = walk.at;
    }
    return {std::max(i, until), DataStop::none};
}

// Where the vectors leave the walk through data to the bytes' walk.
enum class VectorStop : std::uint8_t {
    event,  // at a "<" that begins no tag of one letter that ends at once
    under,  // at a block that holds a "_", watched
    end,    // where fewer than a block's bytes and a short tag's are left
};

struct VectorWalk {
    std::size_t at;
    VectorStop  stop;
};

#if defined(__x86_64__)
// The "<" of the block at base, as bits, taken in turn as far as each is a
// tag of one letter that ends at once ("<p>", "</p>", most of a page's tags,
// which leave the walk in data): the first that is not stops the vectors.
// Such a tag may end past the block; the bytes it holds there are no "<",
// and in data they are text, so the next block begins where this one ends.
[[gnu::always_inline]] static inline VectorWalk pass_short_tags(const unsigned char *bytes, std::uint64_t opens,
                                                                std::size_t base)
{
    for (; opens != 0; opens &= opens - 1) {
        std::size_t at = base + static_cast<unsigned>(std::countr_zero(opens));
        std::uint8_t next = tag_classes[bytes[at + 1]];
        // Such a tag lies before the limit.
        bool short_tag = next == tag_letter ? bytes[at + 2] == '>'
                         : next == tag_slash ? (tag_classes[bytes[at + 2]] & tag_letter) && bytes[at + 3] == '>'
                                             : false;
        if (!short_tag)
            return {at, VectorStop::event};
    }
    return {base + 64, VectorStop::end};
}

// The walk through data 64 bytes at a time, passing the short tags: the "<"
// of a block are found at once, and so, watched, are its "_". Goes on while
// whole blocks and the short tags they begin lie before the limit.
__attribute__((target("avx2"))) static VectorWalk pass_data_avx2(std::string_view text, std::size_t i,
                                                                 std::size_t limit, bool unders)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    const __m256i open = _mm256_set1_epi8('<');
    const __m256i under = _mm256_set1_epi8('_');
    while (i + 64 + short_tag_reach <= limit) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + i));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + i + 32));
        if (unders) {
            __m256i found = _mm256_or_si256(_mm256_cmpeq_epi8(a, under), _mm256_cmpeq_epi8(b, under));
            if (!_mm256_testz_si256(found, found))
                return {i, VectorStop::under};
        }
        auto low = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, open)));
        auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, open)));
        VectorWalk walk = pass_short_tags(bytes, std::uint64_t{high} << 32 | low, i);
        if (walk.stop != VectorStop::end)
            return walk;
        i = walk.at;
    }
    return {i, VectorStop::end};
}

// The same with AVX-512: a block's "<" and "_" are one compare each.
__attribute__((target("avx512f,avx512bw"))) static VectorWalk pass_data_avx512(std::string_view text, std::size_t i,
                                                                               std::size_t limit, bool unders)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    const __m512i open = _mm512_set1_epi8('<');
    const __m512i under = _mm512_set1_epi8('_');
    while (i + 64 + short_tag_reach <= limit) {
        __m512i v = _mm512_loadu_si512(bytes + i);
        if (unders && _mm512_cmpeq_epi8_mask(v, under) != 0)
            return {i, VectorStop::under};
        VectorWalk walk = pass_short_tags(bytes, _mm512_cmpeq_epi8_mask(v, open), i);
        if (walk.stop != VectorStop::end)
            return walk;
        i = walk.at;
    }
    return {i, VectorStop::end};
}

// The first "<", or with unders "_", from from on before limit, 64 bytes at a time.
__attribute__((target("avx2"))) static std::size_t find_raw_event_avx2(std::string_view text, std::size_t from,
                                                                       std::size_t limit, bool unders)
{
    const __m256i open = _mm256_set1_epi8('<');
    const __m256i under = _mm256_set1_epi8(unders ? '_' : '<');
    for (; from + 64 <= limit; from += 64) {
        const char *block = text.data() + from;
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(block));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(block + 32));
        auto low = static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(a, open), _mm256_cmpeq_epi8(a, under))));
        auto high = static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(b, open), _mm256_cmpeq_epi8(b, under))));
        if (std::uint64_t found = std::uint64_t{high} << 32 | low; found != 0)
            return from + static_cast<std::size_t>(std::countr_zero(found));
    }
    return find_either(text, from, limit, '<', unders ? '_' : '<');
}

__attribute__((target("avx512f,avx512bw"))) static std::size_t find_raw_event_avx512(std::string_view text,
                                                                                     std::size_t from,
                                                                                     std::size_t limit, bool unders)
{
    const __m512i open = _mm512_set1_epi8('<');
    const __m512i under = _mm512_set1_epi8(unders ? '_' : '<');
    for (; from + 64 <= limit; from += 64) {
        __m512i v = _mm512_loadu_si512(text.data() + from);
        if (std::uint64_t found = _mm512_cmpeq_epi8_mask(v, open) | _mm512_cmpeq_epi8_mask(v, under); found != 0)
            return from + static_cast<std::size_t>(std::countr_zero(found));
    }
    return find_either(text, from, limit, '<', unders ? '_' : '<');
}
#endif

// The walk through data from i on: the vectors pass the short tags of whole
// blocks, and leave every other event, and the last bytes, to the bytes' walk.
static DataWalk walk_data(Vectors vectors, MarkupScan &scan, std::string_view text, std::size_t i, std::size_t limit,
                          bool links, char after, MarkerWatch *watch)
{
    const bool unders = watch != nullptr;
    while (vectors != Vectors::none) {
        VectorWalk pass{i, VectorStop::end};
#if defined(__x86_64__)
        pass = vectors == Vectors::avx512 ? pass_data_avx512(text, i, limit, unders)
                                          : pass_data_avx2(text, i, limit, unders);
#endif
        i = pass.at;
        if (pass.stop == VectorStop::end)
            break;
        DataWalk walk = pass.stop == VectorStop::under
                            ? walk_data_bytes(scan, text, i, i + 64, limit, links, after, watch, true)
                            : take_data_event(scan, text, i, limit, links, after, watch);
        if (walk.stop != DataStop::none)
            return walk;
        i = walk.at;
    }
    return walk_data_bytes(scan, text, i, limit, limit, links, after, watch, vectors != Vectors::none);
}

// The first "<", or with unders "_", in raw text from from on before limit.
static std::size_t find_raw_event(Vectors vectors, std::string_view text, std::size_t from, std::size_t limit,
                                  bool unders)
{
#if defined(__x86_64__)
    if (vectors == Vectors::avx512)
        return find_raw_event_avx512(text, from, limit, unders);
    if (vectors == Vectors::avx2)
        return find_raw_event_avx2(text, from, limit, unders);
#endif
    return find_data_event_bytes(text, from, limit, unders);
}

std::size_t walk_markup(MarkupScan &scan, std::string_view text, std::size_t from, std::size_t limit,
                        const Conversion &conversion, bool links, char after, MarkerWatch *watch)
{
    return walk_markup_with(processor_vectors(), scan, text, from, limit, conversion, links, after, watch);
}

std::size_t walk_markup_with(Vectors vectors, MarkupScan &scan, std::string_view text, std::size_t from,
                             std::size_t limit, const Conversion &conversion, bool links, char after,
                             MarkerWatch *watch)
{
    std::size_t i = from;
    if (watch) {
        look_for_markers(*watch, i);  // what the walk has passed is known
        limit = watched_limit(*watch, i, limit);
    }
    if (scan.held > 0 && i < limit) {
        if (watch && !piece_is_clear(*watch, i))
            return i;
        i = finish_waiting_char(scan, text, i, conversion);
    }
    while (i < limit) {
        const std::size_t was = i;
        // Each state passes over the bytes that leave it as it is at once.
        switch (scan.state) {
        case ScanState::data: {
            DataWalk walk = walk_data(vectors, scan, text, i, limit, links, after, watch);
            i = walk.at;
            if (watch && watch->found == std::string_view::npos)
                watch->clear_to = std::max(watch->clear_to, i);  // every "<" and "_" before i was looked at
            if (walk.stop == DataStop::link_tag)
                return i;
            if (walk.stop == DataStop::marker)
                limit = watched_limit(*watch, i, limit);
            continue;
        }
        case ScanState::comment:
            i = find_byte(text, i, limit, '-');
            break;
        case ScanState::bogus_comment:
            i = find_byte(text, i, limit, '>');
            break;
        case ScanState::value_double:
            i = find_byte(text, i, limit, '"');
            break;
        case ScanState::value_single:
            i = find_byte(text, i, limit, '\'');
            break;
        case ScanState::raw_text:
        case ScanState::script:
            i = find_raw_event(vectors, text, i, limit, watch != nullptr);
            if (watch) {
                if (watch->found == std::string_view::npos)
                    watch->clear_to = std::max(watch->clear_to, i);  // no "<" or "_" came before i
                if (i >= limit)
                    return i;
                if (marker_begins(*watch, i)) {
                    limit = watched_limit(*watch, i, limit);
                    continue;
                }
                watch->clear_to = std::max(watch->clear_to, i + 1);
                if (text[i] == '_') {  // text of the element
                    ++i;
                    continue;
                }
                step(scan, '<');
                ++i;
                continue;
            }
            break;
        case ScanState::escaped:
        case ScanState::double_escaped:
            i = find_either(text, i, limit, '-', '<');
            break;
        case ScanState::plaintext:
            i = limit;
            break;
        case ScanState::tag_open:
            if (text[i] == '<') {  // "<<": the first is text, and the second is read from data
                scan.state = ScanState::data;
                continue;
            }
            break;
        case ScanState::attribute_name:
            i = skip_plain(text, i, limit, "/=>");
            break;
        case ScanState::value_unquoted:
            i = skip_plain(text, i, limit, ">");
            break;
        case ScanState::tag_name:
            if (!scan.candidates)
                i = skip_plain(text, i, limit, "/>");
            break;
        default:
            break;
        }
        if (watch) {
            // The next byte is read only when its piece holds no marker. The
            // bytes passed over leave the state as it is: the walk may stop
            // anywhere among them, and does at a marker.
            piece_is_clear(*watch, i);
            if (watch->found != std::string_view::npos && watch->found < i)
                i = std::max(was, watch->found);
            limit = watched_limit(*watch, i, limit);
        }
        if (i >= limit)
            return i;
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80 || !reads_characters(scan.state)) {
            step(scan, b < 0x80 ? b : other_char);
            ++i;
            continue;
        }
        OutputChar c = output_char(text, i, &conversion);
        if (c.length == 0) {  // the text ends inside the character: it waits for the next
            scan.held = static_cast<std::uint8_t>(text.size() - i);
            std::memcpy(scan.waiting.data(), text.data() + i, scan.held);
            return text.size();
        }
        step(scan, c.byte);
        i += c.length;
    }
    return i;
}

std::size_t walk_to_content(MarkupScan &scan, std::string_view text, std::size_t from, std::size_t limit,
                            const Conversion &conversion, char after)
{
    std::size_t i = from;
    while (i < limit) {
        if (scan.state != ScanState::data) {
            // Through a tag, a comment or raw text, up to the next ">", where it may end.
            const void *close = std::memchr(text.data() + i, '>', limit - i);
            std::size_t to = close ? static_cast<std::size_t>(static_cast<const char *>(close) - text.data()) + 1 : limit;
            i = walk_markup(scan, text, i, to, conversion, false, after);
            continue;
        }
        auto c = static_cast<unsigned char>(text[i]);
        if (is_space(c)) {
            ++i;
            continue;
        }
        if (c != '<')
            return i;  // text: the body has begun
        auto next = static_cast<unsigned char>(i + 1 < text.size() ? text[i + 1] : after);
        if (is_letter(next) || (next != '/' && next != '!' && next != '?'))
            return i;  // a start tag, or a "<" that is text
        i = walk_markup(scan, text, i, i + 1, conversion, false, after);  // into the end tag or comment
    }
    return limit;
}
