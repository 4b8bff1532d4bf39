/*
 * Picks an encoding by the first alias that fits a name.
 */
#include "encodings/registry.h"

#include "encodings/encoding_names.h"
#include "text/text.h"

EncodingId find_encoding(std::string_view name)
{
    if (name.empty())
        return EncodingId::none;
    for (const EncodingName &alias : encoding_aliases) {
        // Containment is case-sensitive; only the whole-name comparison folds letters.
        if (name.find(alias.name) != std::string_view::npos || equal_nocase(name, alias.name))
            return alias.id;
    }
    return EncodingId::none;
}
