#include "offline/offline.h"
#include "request/request.h"

int main(int argc, char **argv)
{
    if (offline_command_wanted(argc, argv))
        return offline_main(argc, argv);
    return request_main(argc, argv);
}
