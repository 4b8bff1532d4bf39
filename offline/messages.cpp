/*
 * Builds messages for standard error. say adds the command's name but escapes nothing, so callers
 * pass each file name through shown_name first.
 */
#include "offline/messages.h"

#include <array>
#include <cstdio>

#include "encodings/utf8.h"

void say(std::string_view command, std::string_view text)
{
    std::string line = "tessaline ";
    line.append(command).append(": ").append(text).append("\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
}

static void append_escape(std::string &shown, unsigned char byte)
{
    switch (byte) {
    case '\\': shown += "\\\\"; return;
    case '\t': shown += "\\t"; return;
    case '\n': shown += "\\n"; return;
    case '\r': shown += "\\r"; return;
    }
    // Room for a backslash, "x", two digits and the final zero.
    std::array<char, 5> hex;
    std::snprintf(hex.data(), hex.size(), "\\x%02x", byte);
    shown += hex.data();
}

std::string shown_name(std::string_view name)
{
    std::string shown;
    for (std::size_t at = 0; at < name.size();) {
        auto *bytes = reinterpret_cast<const unsigned char *>(name.data() + at);
        int length = utf8_sequence_length(bytes, name.size() - at);
        // C1 controls are valid UTF-8, c2 80 to c2 9f, so the length alone would let them through.
        bool c1_control = length == 2 && bytes[0] == 0xc2 && bytes[1] < 0xa0;
        if (length < 1 || bytes[0] < 0x20 || bytes[0] == 0x7f || bytes[0] == '\\' || c1_control) {
            // A bad byte is escaped alone and decoding resumes at the next one, so the loop
            // advances even on broken input.
            std::size_t escaped = c1_control ? 2 : 1;
            for (std::size_t i = 0; i < escaped; ++i)
                append_escape(shown, bytes[i]);
            at += escaped;
            continue;
        }
        shown.append(name.substr(at, static_cast<std::size_t>(length)));
        at += static_cast<std::size_t>(length);
    }
    return shown;
}
