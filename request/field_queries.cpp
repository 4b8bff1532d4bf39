#include "request/field_queries.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "request/request.h"

FormField *find_first_field(FieldSearch &search, const FormFields &fields, const char *name)
{
    search.name = name;
    search.cursor = begin(fields);
    search.end = end(fields);
    return find_next_field(search);
}

FormField *find_next_field(FieldSearch &search)
{
    for (FormField *field = search.cursor; field != search.end; ++field) {
        if (std::strcmp(field->name, search.name) == 0) {
            search.cursor = field + 1;
            return field;
        }
    }
    search.cursor = search.end;
    return nullptr;
}

// The first field of the name, for a query that looks at no other.
static FormField *first_field(const FormFields &fields, const char *name)
{
    FieldSearch search;
    return find_first_field(search, fields, name);
}

// decimal_to_int32 and strtod skip these blanks too, so the byte returned is the one at which
// their conversion begins.
char first_nonblank(const char *text)
{
    while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n')
        ++text;
    return *text;
}

// Line ends are counted first and written when another byte shows that the run is over. With
// keep_line_ends, "a\r\n\r\nb" counts two CRs and two LFs and becomes "a\n\nb"; without it the
// result is "ab". The buffer gets its terminating zero on every path but size 0, where it is not
// touched.
FieldStatus copy_field_value(const FormField &field, char *buffer, std::size_t size,
                             bool keep_line_ends)
{
    if (size == 0)
        return FieldStatus::field_cut;  // no room even for the terminating zero
    const std::size_t limit = size - 1;
    std::size_t written = 0;
    std::size_t returns = 0;  // CRs in the current run of line ends
    std::size_t feeds = 0;    // LFs in the current run of line ends
    bool cut = false;
    for (const char *p = field.value;; ++p) {
        if (written == limit) {  // checked before the zero, so a full buffer reads as cut
            cut = true;
            break;
        }
        if (*p == '\r' || *p == '\n') {
            ++(*p == '\r' ? returns : feeds);
            continue;
        }
        // Trailing line ends are written here as well, because the terminating zero passes this
        // point before it ends the loop.
        if (keep_line_ends) {
            for (std::size_t n = std::max(returns, feeds); n > 0 && !cut; --n) {
                if (written == limit)
                    cut = true;
                else
                    buffer[written++] = '\n';
            }
            if (cut)
                break;
        }
        returns = feeds = 0;
        if (*p == '\0')
            break;
        // The line ends just written may have taken the last place: with size 4, "ab\nc" has three
        // bytes stored when c arrives, and c is cut.
        if (written == limit) {
            cut = true;
            break;
        }
        buffer[written++] = *p;
    }
    buffer[written] = '\0';
    if (cut)
        return FieldStatus::field_cut;
    // A value of line ends alone is therefore field_empty when they are dropped and field_ok when
    // they are kept.
    return written == 0 ? FieldStatus::field_empty : FieldStatus::field_ok;
}

static FieldStatus copy_first_field(const FormFields &fields, const char *name, char *buffer, std::size_t size,
                                    bool keep_line_ends)
{
    FormField *field = first_field(fields, name);
    if (!field) {
        if (size > 0)
            buffer[0] = '\0';
        return FieldStatus::field_missing;
    }
    return copy_field_value(*field, buffer, size, keep_line_ends);
}

FieldStatus field_text(const FormFields &fields, const char *name, char *buffer, std::size_t size)
{
    return copy_first_field(fields, name, buffer, size, true);
}

FieldStatus field_text_single_line(const FormFields &fields, const char *name, char *buffer, std::size_t size)
{
    return copy_first_field(fields, name, buffer, size, false);
}

// Stops at the first null slot, so a partly filled list can be released too.
void release_field_texts(char **list)
{
    if (!list)
        return;
    for (char **slot = list; *slot; ++slot)
        delete[] *slot;
    delete[] list;
}

FieldStatus field_all_texts(const FormFields &fields, const char *name, char **&list)
{
    FieldSearch search;
    std::size_t count = 0;
    for (FormField *field = find_first_field(search, fields, name); field; field = find_next_field(search))
        ++count;
    list = new (std::nothrow) char *[count + 1]();
    if (!list)
        return FieldStatus::field_no_memory;
    if (count == 0)
        return FieldStatus::field_missing;
    std::size_t filled = 0;
    for (FormField *field = find_first_field(search, fields, name); field; field = find_next_field(search)) {
        std::size_t size = std::strlen(field->value) + 1;  // a copy never outgrows its value
        char *text = new (std::nothrow) char[size];
        if (!text) {
            release_field_texts(list);  // the slots after the filled ones are still null
            list = nullptr;
            return FieldStatus::field_no_memory;
        }
        copy_field_value(*field, text, size, true);
        list[filled++] = text;
    }
    return FieldStatus::field_ok;
}

FieldStatus field_text_size(const FormFields &fields, const char *name, std::size_t &size)
{
    FormField *field = first_field(fields, name);
    size = field ? std::strlen(field->value) + 1 : 1;
    return field ? FieldStatus::field_ok : FieldStatus::field_missing;
}

// Finds the first field of the name and decides whether its value can be
// read as a number whose first byte is a digit or one of the given signs.
static FieldStatus number_value(const FormFields &fields, const char *name, const char *leading, const char *&value)
{
    FormField *field = first_field(fields, name);
    if (!field)
        return FieldStatus::field_missing;
    if (field->value[0] == '\0')
        return FieldStatus::field_empty;
    char first = first_nonblank(field->value);
    bool digit = first >= '0' && first <= '9';
    if (!digit && (first == '\0' || !std::strchr(leading, first)))
        return FieldStatus::field_not_number;
    value = field->value;
    return FieldStatus::field_ok;
}

FieldStatus field_integer(const FormFields &fields, const char *name, std::int32_t &number, std::int32_t fallback)
{
    const char *value = nullptr;
    FieldStatus status = number_value(fields, name, "+-", value);
    number = status == FieldStatus::field_ok ? decimal_to_int32(value) : fallback;
    return status;
}

FieldStatus field_double(const FormFields &fields, const char *name, double &number, double fallback)
{
    const char *value = nullptr;
    FieldStatus status = number_value(fields, name, "+-.", value);
    number = status == FieldStatus::field_ok ? std::strtod(value, nullptr) : fallback;
    return status;
}

// Expects lower <= upper and no NaN, which is neither below nor above a bound and would pass as
// field_ok. With bounds 1 and 10, 0 becomes 1, 25 becomes 10 and 10 is kept.
template <typename Number>
static FieldStatus bound(Number &number, Number lower, Number upper)
{
    if (number < lower) {
        number = lower;
        return FieldStatus::field_clamped;
    }
    if (number > upper) {
        number = upper;
        return FieldStatus::field_clamped;
    }
    return FieldStatus::field_ok;
}

FieldStatus field_integer_bounded(const FormFields &fields, const char *name, std::int32_t &number, std::int32_t lower,
                                  std::int32_t upper, std::int32_t fallback)
{
    FieldStatus status = field_integer(fields, name, number, fallback);
    return status == FieldStatus::field_ok ? bound(number, lower, upper) : status;
}

FieldStatus field_double_bounded(const FormFields &fields, const char *name, double &number, double lower, double upper,
                                 double fallback)
{
    FieldStatus status = field_double(fields, name, number, fallback);
    if (status == FieldStatus::field_ok && std::isnan(number)) {
        number = fallback;  // "-nan" reads as a number that no bound can hold
        return FieldStatus::field_not_number;
    }
    return status == FieldStatus::field_ok ? bound(number, lower, upper) : status;
}

// Index of the first choice equal to the value, or -1.
static int matching_choice(const char *value, const char *const choices[], std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        if (std::strcmp(value, choices[i]) == 0)
            return static_cast<int>(i);
    return -1;
}

FieldStatus field_choice(const FormFields &fields, const char *name, const char *const choices[], std::size_t count,
                         int &index, int fallback)
{
    index = fallback;
    FormField *field = first_field(fields, name);
    if (!field)
        return FieldStatus::field_missing;
    int match = matching_choice(field->value, choices, count);
    if (match < 0)
        return FieldStatus::field_no_choice;
    index = match;
    return FieldStatus::field_ok;
}

FieldStatus field_option(const FormFields &fields, const char *name, const char *const choices[], std::size_t count,
                         int &index, int fallback)
{
    return field_choice(fields, name, choices, count, index, fallback);
}

FieldStatus field_choices(const FormFields &fields, const char *name, const char *const choices[], std::size_t count,
                          int flags[], int &unmatched)
{
    std::fill(flags, flags + count, 0);
    unmatched = 0;
    int matches = 0;
    FieldSearch search;
    for (FormField *field = find_first_field(search, fields, name); field; field = find_next_field(search)) {
        int match = matching_choice(field->value, choices, count);
        if (match < 0) {
            ++unmatched;
        } else {
            flags[match] = 1;
            ++matches;
        }
    }
    return matches > 0 ? FieldStatus::field_ok : FieldStatus::field_missing;
}

FieldStatus field_options(const FormFields &fields, const char *name, const char *const choices[], std::size_t count,
                          int flags[], int &unmatched)
{
    return field_choices(fields, name, choices, count, flags, unmatched);
}

FieldStatus field_present(const FormFields &fields, const char *name)
{
    return first_field(fields, name) ? FieldStatus::field_ok : FieldStatus::field_missing;
}
