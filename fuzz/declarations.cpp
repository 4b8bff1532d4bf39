// The reader of a page's own declaration of its encoding, given a head as
// the feed gives it (at most its first 1024 bytes, fewer for a shorter page).
//
// Input: one selector byte (bit 0: the document is HTML), then the head,
// which takes the rest of the input and is cut at 1024 bytes.
//
// What must hold: every name kept lies within the head, in the head's order
// without overlapping, with no HTML white space around it (but an XML
// declaration's, which is kept as quoted); a byte order mark is seen exactly
// when the head begins with one, and then decides; the encoding declared is
// what one of the names kept labels, when none was left out; plain text has
// no names; and bytes after the head change nothing.
#include <cstdint>
#include <string>
#include <vector>

#include "encodings/encoding_names.h"
#include "fuzz/fuzz_input.h"
#include "gateway/declarations.h"
#include "gateway/html_tag.h"

namespace {

bool same(const HeadDeclarations &a, const HeadDeclarations &b)
{
    if (a.declared != b.declared || a.byte_order_mark != b.byte_order_mark || a.count != b.count)
        return false;
    for (std::size_t i = 0; i < a.count; ++i) {
        if (a.names[i].at != b.names[i].at || a.names[i].length != b.names[i].length)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    bool html = take_choice(input, 2) == 1;
    // A copy of exactly the head's bytes, so that a read past it is caught.
    std::vector<char> head(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(
                                                             std::min(input.size(), declaration_head_bytes)));
    std::string_view text(head.data(), head.size());
    HeadDeclarations found;
    read_declarations(text, html, found);

    FUZZ_CHECK(found.count <= max_declarations);
    FUZZ_CHECK(found.byte_order_mark == text.starts_with(utf8_byte_order_mark));
    if (found.byte_order_mark)
        FUZZ_CHECK(found.declared == EncodingId::utf8);
    if (!html)
        FUZZ_CHECK(found.count == 0);
    std::size_t end = found.byte_order_mark ? utf8_byte_order_mark.size() : 0;
    const bool xml = text.substr(end).starts_with("<?xml");
    for (std::size_t i = 0; i < found.count; ++i) {
        const DeclaredName &name = found.names[i];
        FUZZ_CHECK(name.at >= end && name.length <= text.size() - name.at);
        std::string_view bytes = text.substr(name.at, name.length);
        FUZZ_CHECK(trim_html_space(bytes) == bytes || (i == 0 && xml));
        // Each name follows the "=" or quote that gives it.
        FUZZ_CHECK(name.at > 0);
        end = name.at + name.length;
    }
    if (!found.byte_order_mark && found.declared != EncodingId::none && found.count < max_declarations) {
        bool labelled = false;
        for (std::size_t i = 0; i < found.count; ++i) {
            NameLookup label = find_web_label(trim_html_space(text.substr(found.names[i].at, found.names[i].length)));
            labelled = labelled || (label.kind == NameKind::encoding && label.id == found.declared);
        }
        FUZZ_CHECK(labelled);
    }

    // Whatever follows the head is never read.
    if (input.size() > declaration_head_bytes) {
        HeadDeclarations longer;
        read_declarations(input, html, longer);
        FUZZ_CHECK(same(found, longer));
    }
    return 0;
}
