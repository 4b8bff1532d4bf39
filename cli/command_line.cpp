/*
 * Answers the words a person gives the program itself and prints its usage and version.
 * own_words_wanted only classifies the first argument and prints nothing; own_words_main then acts
 * on that answer and turns it into an exit status. The usage text is put together from three
 * pieces, printed in a fixed order: the offline commands, FastCGI's own synopsis, and the closing
 * lines.
 */
#include "cli/command_line.h"

#include <cstdio>
#include <string_view>

#include "fastcgi/fastcgi.h"

// A namespace-scope const is private to its source file by default; the extern declaration in the
// header included above is what lets other files link to this one.
const std::string_view program_version = TESSALINE_VERSION;

// The program's synopsis: the offline commands', FastCGI's, then its own words.
static constexpr std::string_view usage_head =
    "usage: tessaline convert [-f FROM] -t TO [--declared] [--directives] [--dry-run]\n"
    "                         [-o OUT | --in-place] [FILE...]\n"
    "       tessaline convert -r [-f FROM] -t TO [--declared] [--directives] [--dry-run]\n"
    "                         (-o OUT | --in-place) FOLDER...\n"
    "       tessaline convert --list\n"
    "       tessaline render [options] SITE OUT\n";
// Opens with the last synopsis line, indented by seven spaces to stand under the text after
// "usage: ", so it has to follow FastCGI's lines directly.
static constexpr std::string_view usage_tail =
    "       tessaline --help | --version\n"
    "\n"
    "Tessaline serves Czech and Slovak documents in the encoding a reader needs.\n"
    "A web server runs it as a CGI program under a gateway's name (to88592.exe\n"
    "sends ISO-8859-2), or connects to it in FastCGI mode; convert and render\n"
    "work on files without a server. 'tessaline convert --help' and\n"
    "'tessaline render --help' list their options; man tessaline and\n"
    "man 8 tessaline say the rest.\n";

// Looks at argv[1] alone and wants the whole word, case included: "convert --help" gives none,
// which leaves that --help to convert, and so does "--Help". It never gives bare; a caller that
// finds nothing to serve passes that value to own_words_main itself.
OwnWords own_words_wanted(int argc, char **argv)
{
    // Comes before the string_view is made, as building one from a null pointer is undefined. No
    // argument gives none rather than bare, since a start without arguments may still be a request
    // to serve.
    if (argc < 2 || !argv[1])
        return OwnWords::none;
    std::string_view word = argv[1];
    if (word == "--help")
        return OwnWords::help;
    if (word == "--version")
        return OwnWords::version;
    return OwnWords::none;
}

// The stream is the caller's choice: standard output when the usage was asked for, standard error
// when it stands in for an error message.
static void print_usage(std::FILE *to)
{
    // Written by length, as a string_view does not promise a terminating zero.
    std::fwrite(usage_head.data(), 1, usage_head.size(), to);
    // FastCGI's own synopsis, its lines under the others.
    for (std::string_view rest = fastcgi_synopsis; !rest.empty();) {
        // Counts the newline into the line, so "ab\ncd\n" gives 3 and then 3. The synopsis must
        // end in a newline: without one, npos + 1 wraps to 0 and rest would never get shorter.
        std::size_t end = rest.find('\n') + 1;
        // The seven spaces match the width of "usage: ". The format has no newline of its own
        // because the line brings one, and the precision stops the output at this line's end,
        // where rest goes on to the following ones.
        std::fprintf(to, "       %.*s", static_cast<int>(end), rest.data());
        rest.remove_prefix(end);
    }
    std::fwrite(usage_tail.data(), 1, usage_tail.size(), to);
}

// Besides the 0 and the 2 for bare, gives 1 when standard output could not be flushed.
int own_words_main(OwnWords words)
{
    switch (words) {
    case OwnWords::help:
        print_usage(stdout);
        break;
    case OwnWords::version:
        std::printf("tessaline %.*s\n", static_cast<int>(program_version.size()), program_version.data());
        break;
    case OwnWords::bare:
        print_usage(stderr);
        // Leaves at once: nothing went to standard output, so there is nothing to flush, and the
        // status is 2 whether or not the usage could be written.
        return 2;
    // Prints nothing and ends in 0; listed so that the switch names every value of the enum.
    case OwnWords::none:
        break;
    }
    // Short output usually stays in stdio's buffer until here, so a full disk or a closed
    // descriptor may show only at this flush; without the check, "--version > file" could lose its
    // text and still report success.
    return std::fflush(stdout) == 0 ? 0 : 1;
}
