#include "request/form_data.h"

#include <cstring>
#include <new>

FormField *form_fields = nullptr;
std::array<int, 256> hex_digit_values{};

void init_hex_digit_values()
{
    hex_digit_values.fill(0);
    for (int i = 0; i < 10; ++i)
        hex_digit_values['0' + i] = i;
    for (int i = 0; i < 6; ++i) {
        hex_digit_values['A' + i] = 10 + i;
        hex_digit_values['a' + i] = 10 + i;
    }
}

int decode_form_piece(char **out, const char *piece, std::size_t length)
{
    char *text = new (std::nothrow) char[length + 1];  // decoding never lengthens
    if (!text)
        return 1;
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
                text[written++] = byte == '+' ? ' ' : static_cast<char>(byte);
            break;
        case State::first_digit:
            high = hex_digit_values[byte] * 16;
            state = State::second_digit;
            break;
        case State::second_digit:
            text[written++] = static_cast<char>(high + hex_digit_values[byte]);
            state = State::plain;
            break;
        }
    }
    text[written] = '\0';
    *out = text;
    return 0;
}

void append_form_field(FormField *field)
{
    FormField **tail = &form_fields;
    while (*tail)
        tail = &(*tail)->next;
    *tail = field;
}

void release_form_list(FormField *&list)
{
    while (list) {
        FormField *field = list;
        list = field->next;
        delete[] field->name;
        delete[] field->value;
        delete field;
    }
}

int parse_form_data(const char *data, std::size_t length)
{
    FormField **tail = &form_fields;
    while (*tail)
        tail = &(*tail)->next;

    std::size_t pos = 0;
    while (pos < length) {
        const char *equals = static_cast<const char *>(std::memchr(data + pos, '=', length - pos));
        if (!equals)
            return 0;  // a trailing piece without "=" is no pair
        std::size_t name_end = static_cast<std::size_t>(equals - data);
        std::size_t value_start = name_end + 1;
        const char *amp = static_cast<const char *>(
            std::memchr(data + value_start, '&', length - value_start));
        std::size_t value_end = amp ? static_cast<std::size_t>(amp - data) : length;

        char *name = nullptr;
        char *value = nullptr;
        if (decode_form_piece(&name, data + pos, name_end - pos) != 0)
            return 1;
        if (decode_form_piece(&value, data + value_start, value_end - value_start) != 0) {
            delete[] name;
            return 1;
        }
        FormField *field = new (std::nothrow) FormField{name, value, nullptr};
        if (!field) {
            delete[] name;
            delete[] value;
            return 1;
        }
        *tail = field;
        tail = &field->next;
        if (!amp)
            return 0;
        pos = value_end + 1;
    }
    return 0;
}
