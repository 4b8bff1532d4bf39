#include "gateway/chooser.h"

#include <cstdint>
#include <string>

#include "encodings/registry.h"
#include "encodings/translation.h"
#include "encodings/utf8.h"
#include "gateway/gateway.h"
#include "gateway/link_escape.h"

// Where the code name lies in a script path, as the gateway reads it.
struct CodeSpan {
    std::size_t start;
    std::size_t length;
};

static CodeSpan code_span_of(std::string_view script_path)
{
    std::string_view code = script_code_of(script_path);
    return {static_cast<std::size_t>(code.data() - script_path.data()), code.size()};
}

bool names_chooser(std::string_view script_name)
{
    return script_code_of(script_name) == chooser_code_name;
}

// The link to the document through one encoding's gateway: the chooser's
// script path with that encoding's code name in place of its own.
static void append_link(std::string &out, const ChooserRequest &request, std::string_view code_name)
{
    const LinkEscapes &escapes = header_link_escapes();
    CodeSpan code = code_span_of(request.script_path);
    out += "<A HREF=";
    append_escaped(out, request.script_path.substr(0, code.start), escapes);
    append_escaped(out, code_name, escapes);
    append_escaped(out, request.script_path.substr(code.start + code.length), escapes);
    append_escaped(out, request.link_path, path_link_escapes(escapes));
    if (!request.query.empty()) {
        out += '?';
        append_escaped(out, request.query, escapes);
    }
    out += '>';
}

// The phrase in the encoding's own bytes, by the same translation documents
// get. The page mixes encodings, so no browser decodes it as UTF-8: the UTF-8
// line writes each accented letter as a character reference, which reads
// right whatever the page is taken for.
static void append_phrase(std::string &out, EncodingId encoding)
{
    std::size_t start = out.size();
    if (encoding == EncodingId::utf8) {
        for (char c : chooser_phrase_cp1250) {
            auto b = static_cast<unsigned char>(c);
            if (b < 0x80) {
                out += c;
            } else {
                out += "&#";
                out += std::to_string(static_cast<std::uint32_t>(character_of(b, EncodingId::cp1250)));
                out += ';';
            }
        }
        return;
    }
    out += chooser_phrase_cp1250;
    translate_text(std::span<char>(out).subspan(start), EncodingId::cp1250, encoding);
}

void build_chooser(std::string &out, const ChooserRequest &request)
{
    out += "<HTML><HEAD><TITLE>Tessaline: volba kodovani / choose the encoding</TITLE></HEAD><BODY>\n"
           "<H3>Tessaline: vyberte radek, ktery se cte spravne / "
           "choose the line that reads right</H3>\n";
    for (std::size_t i = 0; i < encoding_count; ++i) {
        const EncodingLabels &labels = encoding_labels[i];
        append_link(out, request, labels.code_name);
        append_phrase(out, static_cast<EncodingId>(i));
        out += "</A> (";
        out += labels.display_name;
        out += ")<BR>\n";
    }
    out += "</BODY></HTML>\n";
}
