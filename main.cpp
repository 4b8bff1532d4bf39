#include "request/request.h"

int main(int argc, char **argv)
{
    return request_main(argc, argv);
}
