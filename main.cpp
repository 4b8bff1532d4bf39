#include <cstdlib>

#include "fastcgi/fastcgi.h"
#include "offline/offline.h"
#include "request/request.h"

int main(int argc, char **argv)
{
    if (offline_command_wanted(argc, argv))
        return offline_main(argc, argv);
    // A CGI program never reads its arguments: Apache passes a query's words as them.
    if (!std::getenv("GATEWAY_INTERFACE") && wants_fastcgi(argc, argv))
        return fastcgi_main(argc, argv);
    return request_main(argc, argv);
}
