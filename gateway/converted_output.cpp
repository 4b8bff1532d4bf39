/*
 * Converts response text and writes the result straight into the output stream's own room. Each
 * text first passes switch_conversion, which settles any unfinished UTF-8 character; then a loop
 * takes room, converts what fits, advances the stream and drops the part used. The carry lives in
 * the gateway state, so it outlasts a single call.
 */
#include "gateway/converted_output.h"

#include <algorithm>

#include "gateway/exchange.h"
#include "request/output.h"

// The conversion that pieces get now.
Conversion current_conversion(const GatewayState &gateway)
{
    // Worked out anew on each call, so a directive that changes the switch or the source encoding
    // counts from the next call.
    return gateway.convert_enabled ? conversion_between(gateway.source_encoding, gateway.target_encoding)
                                   : Conversion{ConversionKind::none, nullptr, nullptr, nullptr};
}

// Output room of at least `least` bytes.
static std::span<char> output_room_of(OutputStream &out, std::size_t least)
{
    std::span<char> room = output_room(out);
    // The room after a flush is not measured again: least must be no more than a flushed stream
    // offers.
    if (room.size() < least) {
        output_flush(out);
        room = output_room(out);
    }
    return room;
}

void switch_conversion(Exchange &x, ConversionKind next)
{
    if (x.gateway.utf8_carry.held == 0 || next == ConversionKind::from_utf8)
        return;
    std::span<char> room = output_room_of(x.out, utf8_carry_bytes);
    output_advance(x.out, flush_utf8_carry(x.gateway.utf8_carry, room.data()));
}

// Writes text through the conversion.
void write_converted(Exchange &x, std::string_view text, const Conversion &conversion)
{
    OutputStream &out = x.out;
    switch_conversion(x, conversion.kind);
    switch (conversion.kind) {
    case ConversionKind::none:
        output_write(out, text);
        return;
    case ConversionKind::bytes:
        while (!text.empty()) {
            std::span<char> room = output_room(out);
            std::size_t n = std::min(room.size(), text.size());
            translate_bytes(*conversion.bytes, text.data(), room.data(), n);
            output_advance(out, n);
            text.remove_prefix(n);
        }
        return;
    case ConversionKind::to_utf8:
        while (!text.empty()) {
            std::span<char> room = output_room_of(out, utf8_room_for(1));
            // Sized for the worst growth of each byte, so the encoded text cannot overrun the
            // room.
            std::size_t n = std::min((room.size() - 1) / utf8_bytes_per_byte, text.size());
            output_advance(out, encode_utf8(*conversion.to_utf8, text.substr(0, n), room.data()));
            text.remove_prefix(n);
        }
        return;
    case ConversionKind::from_utf8:
        while (!text.empty()) {
            std::span<char> room = output_room_of(out, utf8_carry_bytes + 1);
            // Bytes held from the last text may come out too, so their number is taken off the
            // room first.
            std::size_t n = std::min(room.size() - x.gateway.utf8_carry.held, text.size());
            output_advance(out, decode_utf8(text.substr(0, n), room.data(), x.gateway.utf8_carry, conversion.from_utf8));
            text.remove_prefix(n);
        }
        return;
    }
}

void write_in_current_conversion(Exchange &x, std::string_view text)
{
    write_converted(x, text, current_conversion(x.gateway));
}

