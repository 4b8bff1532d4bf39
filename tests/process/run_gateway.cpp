/*
 * Starts a built program with a given environment and input and returns its output, errors and
 * exit status; run_gateway puts the build's folder before the name and leaves the rest to
 * run_program.
 */
#include "process/run_gateway.h"

#include <utility>

#include "support/run_command.h"

std::string cgi_bin_dir()
{
    return CGI_BIN_DIR;
}

GatewayResult run_gateway(const std::string &gateway, const CgiEnvironment &env,
                          const std::string &body)
{
    return run_program(cgi_bin_dir() + "/" + gateway, env, body);
}

GatewayResult run_program(const std::string &path, const CgiEnvironment &env, const std::string &body)
{
    CommandRun run;
    run.program = path;
    run.env = env;
    run.input = body;
    CommandResult result = run_command(run);
    return {std::move(result.output), std::move(result.errors), result.status};
}
