// Form-encoded request data decoded into an ordered list of name/value pairs.
#pragma once

#include <array>
#include <cstddef>

// One decoded pair. The texts are zero-terminated; a decoded zero byte
// therefore ends the text that holds it.
struct FormField {
    char *name;   // decoded name, may be empty
    char *value;  // decoded value, may be empty
};

// A block of memory that a list of fields owns: its fields' texts lie in its
// blocks. The block's bytes follow this header.
struct FormText {
    FormText *next;  // the block given before it
};

// Pairs in arrival order, duplicates kept, side by side in one array, their
// texts decoded in place in the data: a megabyte of "a=&a=&..." costs the
// data and 16 bytes a pair.
struct FormFields {
    FormField  *first;     // the array; null while it has no room
    std::size_t count;     // pairs in it
    std::size_t capacity;  // pairs it has room for
    FormText   *texts;     // the blocks its texts lie in
};

inline FormField *begin(const FormFields &list) { return list.first; }
inline FormField *end(const FormFields &list) { return list.first + list.count; }

// Value of each byte as a hexadecimal digit; 0 for every non-digit.
inline constexpr std::array<int, 256> hex_digit_values = [] {
    std::array<int, 256> values{};
    for (int i = 0; i < 10; ++i)
        values['0' + i] = i;
    for (int i = 0; i < 6; ++i) {
        values['A' + i] = 10 + i;
        values['a' + i] = 10 + i;
    }
    return values;
}();

// Appends the pairs of the data to fields, their texts decoded into one copy
// of it: 0 done, 1 out of memory (fields then holds the pairs it held before).
int parse_form_data(FormFields &fields, const char *data, std::size_t length);
// The same for length bytes of data in a block that new_form_text gave
// fields with room for one byte more: the texts are decoded in place.
int parse_form_text(FormFields &fields, char *text, std::size_t length);

// Decodes "+" and "%XX" in one piece into a new text: 0 stored in out,
// 1 out of memory (out untouched). The caller gives it back with delete[].
int decode_form_piece(char **out, const char *piece, std::size_t length);
// Decodes the piece into out, which may be the piece itself (decoding never
// lengthens): the bytes written, no zero added.
std::size_t decode_piece_into(char *out, const char *piece, std::size_t length);

// A block of size bytes that the list releases with its fields; nullptr when
// out of memory.
char *new_form_text(FormFields &list, std::size_t size);
// Room in the list for `more` pairs after its last: 0, or 1 out of memory
// (the list unchanged).
int reserve_form_fields(FormFields &list, std::size_t more);
// Appends a pair whose texts lie in the list's blocks, making room as it
// goes: 0, or 1 out of memory (the list unchanged).
int append_form_field(FormFields &list, char *name, char *value);

// Releases the list's array and every block; the list is empty afterwards.
void release_form_fields(FormFields &list);
