// Queries that read a request's form fields by name: a value as text, as a list of texts,
// as a bounded number, as one choice or as a set of choices. Every query
// returns a FieldStatus and always writes its out-parameters, the default or
// the empty text when the field is missing. None of them changes the fields.
#pragma once

#include <cstddef>
#include <cstdint>

#include "request/form_data.h"

enum class FieldStatus {
    field_ok         = 0,  // the field was read as asked
    field_cut        = 1,  // the copy reached the end of the buffer; the text may be incomplete
    field_not_number = 2,  // the value does not begin like a number; the default was delivered
    field_empty      = 3,  // the value is empty (numbers: the default; text: nothing copied)
    field_missing    = 4,  // no field of that name (choice set: or no value matched)
    field_clamped    = 5,  // the number lay outside the bounds; the nearer bound was delivered
    field_no_choice  = 6,  // the value equals none of the choices; the default was delivered
    field_no_memory  = 7,  // a text list could not be obtained; no list was delivered
};

// A search in progress: the caller's name, not a copy, and the entry that
// find_next_field examines next.
struct FieldSearch {
    const char *name;    // the name searched for
    FormField  *cursor;  // next entry to examine; end at the list's end
    FormField  *end;     // just after the list's last entry
};

// Starts a search for the name at the first entry of the fields and returns
// the first entry of that name, or nullptr. Names compare byte for byte.
FormField *find_first_field(FieldSearch &search, const FormFields &fields, const char *name);
// The next entry of the searched name after the last one returned, or nullptr.
FormField *find_next_field(FieldSearch &search);

// The first byte of the text that is not a space, tab, CR or LF; the
// terminating zero when there is none.
char first_nonblank(const char *text);

// Copies the field's value into buffer (size bytes, the zero included). With
// keep_line_ends each run of CRs and LFs becomes as many LFs as the longer
// kind in it, otherwise line ends are dropped. field_cut whenever the copy
// reaches size - 1 bytes with an ordinary byte, even the value's last one.
FieldStatus copy_field_value(const FormField &field, char *buffer, std::size_t size,
                             bool keep_line_ends);

// The first field's value with line ends made LFs; the empty text when missing.
FieldStatus field_text(const FormFields &fields, const char *name, char *buffer, std::size_t size);
// The first field's value with every CR and LF removed.
FieldStatus field_text_single_line(const FormFields &fields, const char *name, char *buffer, std::size_t size);
// Every value of the name, copied as field_text does, in a new list ended by a
// null slot; the caller gives it back with release_field_texts. When missing,
// a list of the null slot alone; nullptr with field_no_memory.
FieldStatus field_all_texts(const FormFields &fields, const char *name, char **&list);
void release_field_texts(char **list);
// The buffer size that holds the first field's value whole: its length + 1.
FieldStatus field_text_size(const FormFields &fields, const char *name, std::size_t &size);

// The value as a decimal number; the default when missing, empty or not
// beginning like a number. What follows the number is ignored.
FieldStatus field_integer(const FormFields &fields, const char *name, std::int32_t &number, std::int32_t fallback);
FieldStatus field_double(const FormFields &fields, const char *name, double &number, double fallback);
// As above, then a number outside [lower, upper] becomes the nearer bound.
FieldStatus field_integer_bounded(const FormFields &fields, const char *name, std::int32_t &number, std::int32_t lower,
                                  std::int32_t upper, std::int32_t fallback);
FieldStatus field_double_bounded(const FormFields &fields, const char *name, double &number, double lower, double upper,
                                 double fallback);

// Index of the first of count choices equal to the first field's value.
FieldStatus field_choice(const FormFields &fields, const char *name, const char *const choices[], std::size_t count,
                         int &index, int fallback);
FieldStatus field_option(const FormFields &fields, const char *name, const char *const choices[], std::size_t count,
                         int &index, int fallback);
// Sets flags[i] to 1 for each choice that some field of the name equals, 0
// for the others, and counts the values that matched no choice. field_ok when
// at least one value matched, otherwise field_missing.
FieldStatus field_choices(const FormFields &fields, const char *name, const char *const choices[], std::size_t count,
                          int flags[], int &unmatched);
FieldStatus field_options(const FormFields &fields, const char *name, const char *const choices[], std::size_t count,
                          int flags[], int &unmatched);

// field_ok when a field of the name exists, even with an empty value.
FieldStatus field_present(const FormFields &fields, const char *name);
