// The FastCGI floor: a libfcgi program that only copies the document that
// PATH_TRANSLATED names, behind a fixed header, as a static C copier is the
// CGI floor. It accepts on the listening socket given as standard input
// (spawn-fcgi starts it so). Not part of Tessaline; scripts/bench times it.
#include <array>
#include <fcgiapp.h>
#include <fcntl.h>
#include <unistd.h>

int main()
{
    static std::array<char, 64 * 1024> block;
    FCGX_Request request;
    if (FCGX_Init() != 0 || FCGX_InitRequest(&request, 0, 0) != 0)
        return 1;
    while (FCGX_Accept_r(&request) >= 0) {
        const char *path = FCGX_GetParam("PATH_TRANSLATED", request.envp);
        int fd = path ? open(path, O_RDONLY) : -1;
        FCGX_PutS("Content-Type: text/html\n\n", request.out);
        for (ssize_t n; fd >= 0 && (n = read(fd, block.data(), block.size())) > 0;)
            FCGX_PutStr(block.data(), static_cast<int>(n), request.out);
        if (fd >= 0)
            close(fd);
        FCGX_Finish_r(&request);
    }
    return 0;
}
