// The field queries' copy rule, with buffer sizes from the input. Input: two
// bytes for the buffer size, one for the numbers' bounds, then the form data;
// the name queried is the first field's name.
//
// What must hold, with the value's line ends made line feeds (each run of
// CRs and LFs as many LFs as the longer kind in it) or dropped:
// - a copy writes nothing past its buffer, and gives the first size - 1 bytes
//   of that text; it is cut exactly when the text is longer than that, or
//   exactly that long and not ending in a line feed (so a buffer of 1 always
//   cuts); otherwise it is empty or whole;
// - the size field_text_size gives always holds the whole text, and each text
//   of field_all_texts is the whole text of its field, in arrival order;
// - a bounded number is within its bounds whenever it was read; the one
//   exception is a double read as NaN (the value "-nan"), which compares with
//   no bound and so stays as it is.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "request/field_queries.h"
#include "request/form_data.h"
#include "request/request.h"

namespace {

std::string normalised(const char *value, bool keep_line_ends)
{
    std::string out;
    std::size_t returns = 0, feeds = 0;
    for (const char *p = value;; ++p) {
        if (*p == '\r' || *p == '\n') {
            ++(*p == '\r' ? returns : feeds);
            continue;
        }
        if (keep_line_ends)
            out.append(std::max(returns, feeds), '\n');
        returns = feeds = 0;
        if (*p == '\0')
            return out;
        out += *p;
    }
}

void check_copy(const FormFields &form_fields, const char *name, const FormField &field, std::size_t size, bool keep_line_ends)
{
    std::unique_ptr<char[]> buffer(new char[size]);  // exactly size bytes, for the sanitizer
    FieldStatus status = keep_line_ends ? field_text(form_fields, name, buffer.get(), size)
                                        : field_text_single_line(form_fields, name, buffer.get(), size);
    std::string text = normalised(field.value, keep_line_ends);
    std::size_t limit = size - 1;
    FUZZ_CHECK(std::string_view(buffer.get()) == std::string_view(text).substr(0, limit));
    bool cut = text.size() > limit || (text.size() == limit && (text.empty() || text.back() != '\n'));
    if (cut)
        FUZZ_CHECK(status == FieldStatus::field_cut);
    else
        FUZZ_CHECK(status == (text.empty() ? FieldStatus::field_empty : FieldStatus::field_ok));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    std::string_view data(reinterpret_cast<const char *>(bytes), size);
    std::size_t buffer_size = take_choice(data, 256) * 256;
    buffer_size = (buffer_size + take_choice(data, 256)) % 2048 + 1;
    std::int32_t bound = static_cast<std::int32_t>(take_choice(data, 256)) - 128;

    FormFields form_fields{};
    std::vector<char> copy(data.begin(), data.end());
    FUZZ_CHECK(parse_form_data(form_fields, copy.data(), copy.size()) == 0);
    if (form_fields.count == 0) {
        char buffer[4] = "xyz";
        FUZZ_CHECK(field_text(form_fields, "", buffer, sizeof buffer) == FieldStatus::field_missing);
        FUZZ_CHECK(buffer[0] == '\0');
        return 0;
    }
    std::string name = form_fields.first->name;
    const FormField &first = *form_fields.first;
    check_copy(form_fields, name.c_str(), first, buffer_size, true);
    check_copy(form_fields, name.c_str(), first, buffer_size, false);
    check_copy(form_fields, name.c_str(), first, std::min<std::size_t>(buffer_size, 3), true);

    std::size_t whole = 0;
    FUZZ_CHECK(field_text_size(form_fields, name.c_str(), whole) == FieldStatus::field_ok);
    FUZZ_CHECK(whole == std::strlen(first.value) + 1);
    std::unique_ptr<char[]> buffer(new char[whole]);
    field_text(form_fields, name.c_str(), buffer.get(), whole);
    FUZZ_CHECK(normalised(first.value, true) == buffer.get());

    char **list = nullptr;
    FUZZ_CHECK(field_all_texts(form_fields, name.c_str(), list) == FieldStatus::field_ok);
    std::size_t slot = 0;
    for (const FormField &entry : form_fields) {
        const FormField *field = &entry;
        if (name != field->name)
            continue;
        FUZZ_CHECK(list[slot] != nullptr);
        FUZZ_CHECK(normalised(field->value, true) == list[slot]);
        ++slot;
    }
    FUZZ_CHECK(list[slot] == nullptr);
    release_field_texts(list);

    std::int32_t number = 0;
    FieldStatus status = field_integer_bounded(form_fields, name.c_str(), number, bound, bound + 100, 7777);
    if (status == FieldStatus::field_ok || status == FieldStatus::field_clamped)
        FUZZ_CHECK(number >= bound && number <= bound + 100);
    else
        FUZZ_CHECK(number == 7777);
    double real = 0;
    status = field_double_bounded(form_fields, name.c_str(), real, bound, bound + 0.5, 99.5);
    if (status == FieldStatus::field_ok || status == FieldStatus::field_clamped)
        FUZZ_CHECK((real >= bound && real <= bound + 0.5) || (std::isnan(real) && status == FieldStatus::field_ok));
    else
        FUZZ_CHECK(real == 99.5);

    release_form_fields(form_fields);
    return 0;
}
