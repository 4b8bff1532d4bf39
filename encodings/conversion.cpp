/*
 * Chooses how a document's bytes get from one encoding to another, and hands back the kind of
 * conversion together with the table it needs. It converts nothing itself; the caller reads the
 * kind first and then the one pointer that belongs to it.
 */
#include "encodings/conversion.h"

// The tests run from the most special case to the general one, and each relies on those before it.
// At most one of the three pointers is set, in the field that bears the kind's name; the other two
// are null.
Conversion conversion_between(EncodingId source, EncodingId target)
{
    // Settles the cases without a usable pair first, so the lookups below get a real source and a
    // target a reader can be sent. An encoding that is only ever a source, such as windows-1252,
    // ends here when given as the target.
    if (source == EncodingId::none || !is_reader_encoding(target))
        return {ConversionKind::none, nullptr, nullptr, nullptr};
    // Has to come before the test of the target: UTF-8 to UTF-8 is from_utf8 with a null map, not
    // to_utf8, which would take every byte of a multi-byte character for a character of its own.
    if (source == EncodingId::utf8)
        return {ConversionKind::from_utf8, nullptr, nullptr, code_point_map_for(target)};
    // The source is a single-byte encoding by now, UTF-8 having been dealt with above, so a table
    // with one entry per byte is enough.
    if (target == EncodingId::utf8)
        return {ConversionKind::to_utf8, nullptr, utf8_map_for(source), nullptr};
    // Both sides are single-byte here. A null map means there is nothing to translate, and control
    // falls to the last line, where the bytes go as they are.
    if (const TranslationMap *map = conversion_for(source, target))
        return {ConversionKind::bytes, map, nullptr, nullptr};
    return {ConversionKind::none, nullptr, nullptr, nullptr};
}
