/*
 * Splits "name=value" pairs joined by "&" and undoes their "+" and "%XX" escapes. Both parsers
 * count the pairs, reserve that many array slots, then walk the same text again to decode it in
 * place; parse_form_data first copies its input into a block of the list, while parse_form_text
 * gets text already in one. The field array and the chain of text blocks belong to the FormFields,
 * and release_form_fields frees both together.
 */
#include "request/form_data.h"

#include <algorithm>
#include <cstring>
#include <new>

// Can work in place because written never passes i, so each byte is read before its position is
// overwritten. An escape cut short by the end of the piece writes nothing: "a%4" gives "a".
std::size_t decode_piece_into(char *out, const char *piece, std::size_t length)
{
    enum class State { plain, first_digit, second_digit } state = State::plain;
    std::size_t written = 0;
    int high = 0;
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char byte = static_cast<unsigned char>(piece[i]);
        switch (state) {
        case State::plain:
            if (byte == '%')
                state = State::first_digit;
            else
                out[written++] = byte == '+' ? ' ' : static_cast<char>(byte);
            break;
        case State::first_digit:
            // For "%41" this is 4 * 16 = 64, and the next digit makes it 65, "A".
            high = hex_digit_values[byte] * 16;
            state = State::second_digit;
            break;
        case State::second_digit:
            out[written++] = static_cast<char>(high + hex_digit_values[byte]);
            state = State::plain;
            break;
        }
    }
    return written;
}

int decode_form_piece(char **out, const char *piece, std::size_t length)
{
    char *text = new (std::nothrow) char[length + 1];  // decoding never lengthens
    if (!text)
        return 1;
    text[decode_piece_into(text, piece, length)] = '\0';
    *out = text;
    return 0;
}

char *new_form_text(FormFields &list, std::size_t size)
{
    // Keeps the sum below from wrapping round to a small allocation.
    if (size > static_cast<std::size_t>(-1) - sizeof(FormText))
        return nullptr;
    void *raw = ::operator new(sizeof(FormText) + size, std::nothrow);
    if (!raw)
        return nullptr;
    // Linked in at the front of the chain, where release_form_fields finds it; the caller's bytes
    // start right behind this header.
    FormText *block = new (raw) FormText{list.texts};
    list.texts = block;
    return reinterpret_cast<char *>(block + 1);
}

int reserve_form_fields(FormFields &list, std::size_t more)
{
    if (more <= list.capacity - list.count)
        return 0;
    std::size_t capacity = list.count + more;
    FormField *fields = new (std::nothrow) FormField[capacity];
    if (!fields)
        return 1;
    // The old array is given up only once the new one exists. Just the pointers move, so the texts
    // stay where they are.
    std::copy(begin(list), end(list), fields);
    delete[] list.first;
    list.first = fields;
    list.capacity = capacity;
    return 0;
}

int append_form_field(FormFields &list, char *name, char *value)
{
    // Doubling: a list loaded one pair at a time grows in few steps.
    if (list.count == list.capacity && reserve_form_fields(list, std::max<std::size_t>(list.count, 1)) != 0)
        return 1;
    list.first[list.count++] = FormField{name, value};
    return 0;
}

void release_form_fields(FormFields &list)
{
    delete[] list.first;
    for (FormText *block = list.texts; block;) {
        // Read before the block that holds it is freed.
        FormText *next = block->next;
        block->~FormText();
        ::operator delete(block);
        block = next;
    }
    list = FormFields{};
}

// Where the pair that begins at pos has its "=" and ends (at its "&" or the
// data's end): false when no "=" follows, and so no pair.
static bool find_pair(const char *data, std::size_t length, std::size_t pos, std::size_t &equals,
                      std::size_t &pair_end)
{
    const void *found = std::memchr(data + pos, '=', length - pos);
    if (!found)
        return false;  // a trailing piece without "=" is no pair
    equals = static_cast<std::size_t>(static_cast<const char *>(found) - data);
    const void *amp = std::memchr(data + equals + 1, '&', length - equals - 1);
    // A further "=" belongs to the value: "a=b=c" is name "a", value "b=c".
    pair_end = amp ? static_cast<std::size_t>(static_cast<const char *>(amp) - data) : length;
    return true;
}

// Takes the same steps as decode_pairs, so the room reserved from this count fits: "a=1&b=2&c"
// gives 2.
static std::size_t count_pairs(const char *data, std::size_t length)
{
    std::size_t pairs = 0;
    std::size_t equals = 0, pair_end = 0;
    for (std::size_t pos = 0; pos < length && find_pair(data, length, pos, equals, pair_end);
         pos = pair_end + 1)
        ++pairs;
    return pairs;
}

// Decodes every pair of the text in place, each text ended where its "=" or
// "&" (or the byte after the data) was; room for them is reserved.
static void decode_pairs(FormFields &fields, char *text, std::size_t length)
{
    std::size_t equals = 0, pair_end = 0;
    for (std::size_t pos = 0; pos < length && find_pair(text, length, pos, equals, pair_end);
         pos = pair_end + 1) {
        char *name = text + pos;
        char *value = text + equals + 1;
        // This zero lands on the "=" or before it, leaving the value intact; the value's own lands
        // no later than pair_end, before the next pair.
        name[decode_piece_into(name, name, equals - pos)] = '\0';
        value[decode_piece_into(value, value, pair_end - equals - 1)] = '\0';
        fields.first[fields.count++] = FormField{name, value};
    }
}

int parse_form_text(FormFields &fields, char *text, std::size_t length)
{
    std::size_t pairs = count_pairs(text, length);
    if (pairs == 0)
        return 0;
    if (reserve_form_fields(fields, pairs) != 0)
        return 1;
    decode_pairs(fields, text, length);
    return 0;
}

int parse_form_data(FormFields &fields, const char *data, std::size_t length)
{
    std::size_t pairs = count_pairs(data, length);
    if (pairs == 0)
        return 0;
    if (reserve_form_fields(fields, pairs) != 0)
        return 1;
    // The extra byte takes the last value's zero when no "&" follows it.
    char *text = new_form_text(fields, length + 1);
    if (!text)
        return 1;
    std::memcpy(text, data, length);
    decode_pairs(fields, text, length);
    return 0;
}
