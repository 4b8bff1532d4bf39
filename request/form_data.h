// Form-encoded request data decoded into an ordered list of name/value pairs.
#pragma once

#include <array>
#include <cstddef>

// One decoded pair. The texts are zero-terminated and owned by the entry; a
// decoded zero byte therefore ends the text that holds it.
struct FormField {
    char      *name;   // decoded name, may be empty
    char      *value;  // decoded value, may be empty
    FormField *next;   // the following pair in arrival order
};

// Every pair of the request, in arrival order, duplicates kept.
extern FormField *form_fields;

// Value of each byte as a hexadecimal digit; 0 for every non-digit.
extern std::array<int, 256> hex_digit_values;

void init_hex_digit_values();

// Appends the pairs of the data to form_fields: 0 done, 1 out of memory.
int parse_form_data(const char *data, std::size_t length);

// Decodes "+" and "%XX" in one piece into a new text: 0 stored in out,
// 1 out of memory (out untouched).
int decode_form_piece(char **out, const char *piece, std::size_t length);

// Appends an entry at the end of form_fields.
void append_form_field(FormField *field);

// Releases every entry of a list and its texts; the list is empty afterwards.
void release_form_list(FormField *&list);
