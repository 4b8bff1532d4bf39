// The tessaline command: FastCGI mode, the offline commands and its own
// words. The gateway names are a program of their own (cgi/).
#include <cstdlib>
#include <string_view>
#include <unistd.h>

#include "cli/command_line.h"
#include "fastcgi/fastcgi.h"
#include "offline/offline.h"

int main(int argc, char **argv)
{
    // Apache hands the words of a query over to a CGI program as its
    // arguments: started as one, the command reads none of them.
    if (std::getenv("GATEWAY_INTERFACE")) {
        constexpr std::string_view refusal =
            "tessaline: a web server started the command as a CGI program; the gateway names serve requests.\n";
        (void)!::write(STDERR_FILENO, refusal.data(), refusal.size());
        return 1;
    }
    if (offline_command_wanted(argc, argv))
        return offline_main(argc, argv);
    if (OwnWords words = own_words_wanted(argc, argv); words != OwnWords::none)
        return own_words_main(words);
    int status = fastcgi_main(argc, argv);
    return status >= 0 ? status : own_words_main(OwnWords::bare);
}
