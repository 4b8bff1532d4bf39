#include <cstdlib>

#include "cli/command_line.h"
#include "fastcgi/fastcgi.h"
#include "offline/offline.h"
#include "request/request.h"

int main(int argc, char **argv)
{
    if (offline_command_wanted(argc, argv))
        return offline_main(argc, argv);
    // A CGI program never reads its arguments: Apache passes a query's words as them.
    if (!std::getenv("GATEWAY_INTERFACE")) {
        if (OwnWords words = own_words_wanted(argc, argv); words != OwnWords::none)
            return own_words_main(words);
        if (wants_fastcgi(argc, argv))
            return fastcgi_main(argc, argv);
    }
    return request_main(argc, argv);
}
