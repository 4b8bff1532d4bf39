// Text written to the response through a conversion: the bytes as they
// are, byte for byte through a map, or to or from UTF-8, with a UTF-8
// character a text left unfinished carried to the next.
#pragma once

#include <string_view>

#include "encodings/conversion.h"

struct Exchange;
struct GatewayState;

// The conversion that pieces get now: none between NOCODE and CODE.
Conversion current_conversion(const GatewayState &gateway);
// Writes text through the conversion.
void write_converted(Exchange &x, std::string_view text, const Conversion &conversion);
// Writes text through the conversion that pieces get now.
void write_in_current_conversion(Exchange &x, std::string_view text);
// Every text is written after this, with the kind of conversion it goes
// through; the document's end switches to none. A UTF-8 character that a
// text left unfinished can only be finished by UTF-8 in: any other switch
// writes its bytes, a space for each.
void switch_conversion(Exchange &x, ConversionKind next);
