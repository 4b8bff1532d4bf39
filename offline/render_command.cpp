#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <sched.h>
#include <string>
#include <unistd.h>

#include "offline/layout.h"
#include "offline/offline.h"
#include "offline/progress.h"
#include "process_pool/process_pool.h"
#include "text/number.h"

static void print_render_usage(std::FILE *to)
{
    std::fputs("usage: tessaline render [options] SITE OUT\n"
               "Writes every document of SITE through every gateway into OUT, at the paths the\n"
               "gateways serve it from (OUT/cgi-bin/to88592.exe/docs/a.html), and copies the\n"
               "other files to OUT/<same path>. A second run renders only what changed.\n"
               "  -p, --script-prefix P  the gateways' folder in addresses (default /cgi-bin)\n"
               "  -e, --encodings LIST   the gateways to render, names separated by commas (default all)\n"
               "  -j, --jobs N           worker processes (default: one per core)\n"
               "  -q, --quiet            no progress bar even on a terminal\n"
               "      --home-page-url URL  the bar's title link (as TESSALINE_HOME_PAGE_URL)\n"
               "      --bar-options WORDS  bar option words every page begins with, separated by\n"
               "                           spaces (as TESSALINE_BAR_OPTIONS)\n"
               "      --source-charset NAME  the documents' encoding where a page does not say\n"
               "                           (as TESSALINE_SOURCE_CHARSET)\n"
               "      --source-declared    a page's own declaration decides its encoding\n"
               "      --form-charset       forms post in the source encoding\n"
               "      --keep-links         links to the site's pages lead through the gateway\n",
               to);
}

static int render_usage_error(const std::string &message)
{
    complain(message);
    std::fputs("Try 'tessaline render --help'.\n", stderr);
    return exit_usage;
}

int render_command(int argc, char **argv)
{
    static const option long_options[] = {
        {"script-prefix", required_argument, nullptr, 'p'}, {"encodings", required_argument, nullptr, 'e'},
        {"jobs", required_argument, nullptr, 'j'},          {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},                {"home-page-url", required_argument, nullptr, 'u'},
        {"bar-options", required_argument, nullptr, 'b'},   {"source-charset", required_argument, nullptr, 's'},
        {"source-declared", no_argument, nullptr, 'd'},     {"form-charset", no_argument, nullptr, 'f'},
        {"keep-links", no_argument, nullptr, 'k'},          {nullptr, 0, nullptr, 0},
    };
    // One worker per core the run may use, as nproc counts them.
    cpu_set_t usable;
    long cores = ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable)
                                                                     : ::sysconf(_SC_NPROCESSORS_ONLN);
    RenderOptions options{.site = {},
                          .out = {},
                          .script_prefix = "/cgi-bin",
                          .encodings = all_encodings(),
                          .jobs = cores > 0 ? static_cast<unsigned>(cores) : 1u,
                          .progress = ::isatty(STDERR_FILENO) == 1,
                          .settings = {}};
    opterr = 0;
    optind = 1;
    for (int c; (c = getopt_long(argc, argv, "+:p:e:j:qh", long_options, nullptr)) != -1;) {
        switch (c) {
        case 'p':
            options.script_prefix = optarg;
            if (!usable_prefix(options.script_prefix))
                return render_usage_error("unusable script prefix " + shown_name(optarg));
            break;
        case 'e': {
            std::string bad;
            options.encodings = encodings_named(optarg, bad);
            if (options.encodings.empty())
                return render_usage_error("unknown encoding " + shown_name(bad));
            break;
        }
        case 'j': {
            std::uint64_t jobs = 0;
            if (!number_at_most(optarg, max_pool_workers, jobs) || jobs < 1)
                return render_usage_error("--jobs needs a number from 1 to " + std::to_string(max_pool_workers) +
                                          ", not " + shown_name(optarg));
            options.jobs = static_cast<unsigned>(jobs);
            break;
        }
        case 'q': options.progress = false; break;
        case 'u': options.settings.home_page_url = optarg; break;
        case 'b': options.settings.bar_options = optarg; break;
        case 's': options.settings.source_charset = optarg; break;
        case 'd': options.settings.source_declared = true; break;
        case 'f': options.settings.form_charset = true; break;
        case 'k': options.settings.keep_links = true; break;
        case 'h': print_render_usage(stdout); return exit_done;
        case ':': return render_usage_error("missing value for " + shown_name(argv[optind - 1]));
        default: return render_usage_error("unknown option " + shown_name(argv[optind - 1]));
        }
    }
    if (argc - optind != 2)
        return render_usage_error("SITE and OUT are needed");
    options.site = argv[optind];
    options.out = argv[optind + 1];
    return render_site(options);
}
