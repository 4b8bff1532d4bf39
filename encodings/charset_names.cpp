/*
 * Finds the encoding a charset label stands for by walking the table of labels from its start and
 * comparing without regard to letter case.
 */
#include "encodings/charset_names.h"

#include "text/text.h"

// Should two rows match the same name, the earlier one decides, so the table's order matters. The
// name is compared as given, with no trimming here; a caller has to strip spaces or quotes first.
EncodingId find_charset_label(std::string_view name)
{
    for (const CharsetLabel &label : charset_labels) {
        if (equal_nocase(name, label.label))
            return label.id;
    }
    // No row matched: none means an unknown label here, and it must be tested for before the id is
    // used as an index.
    return EncodingId::none;
}
