// The gateway as a CGI program: every gateway name links to it.
#include "cgi/cgi.h"

int main(int argc, char **argv)
{
    return cgi_main(argc, argv);
}
