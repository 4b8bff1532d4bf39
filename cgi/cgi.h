// The CGI front end: a web server starts the program once per request, with
// the request in the environment, a POST body on standard input and the
// response to go to standard output.
#pragma once

// Serves the one request and gives the exit status: 0, -1 (nothing written)
// when its form data cannot be read, 1 when a write to standard output
// failed other than for a reader gone away.
int cgi_main(int argc, char **argv);
