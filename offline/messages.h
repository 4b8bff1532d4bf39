// What the offline commands say on standard error: one line a message, the
// command's name first, and every name in it escaped, since a file name may
// hold any byte and a terminal acts on some.
#pragma once

#include <string>
#include <string_view>

// "tessaline COMMAND: " and the text, as one line in one write.
void say(std::string_view command, std::string_view text);
// A name as a message shows it: control characters (C1's too), a backslash
// and bytes that are not UTF-8 are written as escapes ("\n", "\x1b", "\\"),
// every other character as it is.
std::string shown_name(std::string_view name);
