/*
 * Turns the command line of tessaline render into a RenderOptions and hands it to render_site,
 * whose result it returns. Options come from two places: a few fixed ones, and one for each
 * site_settings row that has a render name. The help text and getopt's table are both built from
 * those rows, and a row's index travels through getopt as the option's value, which leads the
 * parser back to the row. Defaults are in place before parsing starts, and a bad argument returns
 * before render_site is called.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "offline/layout.h"
#include "offline/offline.h"
#include "offline/progress.h"
#include "process_pool/process_pool.h"
#include "text/number.h"

// The option of each setting render takes has this value, plus its row's number.
inline constexpr int setting_option = 0x100;

static void print_render_usage(std::FILE *to)
{
    std::fputs("usage: tessaline render [options] SITE OUT\n"
               "Writes every document of SITE through every gateway into OUT, at the paths the\n"
               "gateways serve it from (OUT/cgi-bin/to88592.exe/docs/a.html), and copies the\n"
               "other files to OUT/<same path>. A second run renders only what changed.\n"
               "  -p, --script-prefix P  the gateways' folder in addresses (default /cgi-bin)\n"
               "  -e, --encodings LIST   the gateways to render, names separated by commas (default all)\n"
               "  -j, --jobs N           worker processes (default: one per core)\n"
               "  -q, --quiet            no progress bar even on a terminal\n",
               to);
    for (const SettingRow &row : site_settings) {
        if (row.render.empty())
            continue;
        std::string option = "--" + std::string(row.render);
        if (!row.value.empty())
            option.append(" ").append(row.value);
        // The views carry their own length, so they are printed with a precision, which printf
        // wants as an int.
        std::fprintf(to, "      %-22s %.*s (as %.*s)\n", option.c_str(), static_cast<int>(row.about.size()),
                     row.about.data(), static_cast<int>(row.env.size()), row.env.data());
    }
    std::fputs("  -h, --help             print this help\n", to);
}

// The table keeps pointers into site_settings rather than copies of the names, and getopt reads
// them as C strings, so each render name must end in a zero byte and outlive the table.
std::vector<option> render_options()
{
    std::vector<option> options = {
        {"script-prefix", required_argument, nullptr, 'p'}, {"encodings", required_argument, nullptr, 'e'},
        {"jobs", required_argument, nullptr, 'j'},          {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
    };
    // Row 3 gets the value 0x100 + 3 = 259, above any single-byte option letter, so a setting
    // cannot be mistaken for 'p' or 'j'. Rows without a render name are skipped but still count,
    // which keeps value minus setting_option equal to the index.
    for (std::size_t i = 0; i < site_settings.size(); ++i) {
        const SettingRow &row = site_settings[i];
        if (!row.render.empty())
            options.push_back({row.render.data(), row.kind == SettingKind::flag ? no_argument : required_argument,
                               nullptr, setting_option + static_cast<int>(i)});
    }
    // getopt_long finds the end of the table by this all-zero entry.
    options.push_back({nullptr, 0, nullptr, 0});
    return options;
}

static int render_usage_error(const std::string &message)
{
    complain(message);
    std::fputs("Try 'tessaline render --help'.\n", stderr);
    return exit_usage;
}

int render_command(int argc, char **argv)
{
    const std::vector<option> long_options = render_options();
    // One worker per core the run may use, as nproc counts them.
    cpu_set_t usable;
    // A process confined to 2 of 8 cores gets 2 here. The call fails when the kernel's mask is
    // larger than cpu_set_t, and then the count of online cores stands in.
    long cores = ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable)
                                                                     : ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf may give -1, hence the floor of one worker. The bar is on by default only when
    // standard error is a terminal.
    RenderOptions options{.site = {},
                          .out = {},
                          .script_prefix = "/cgi-bin",
                          .encodings = all_encodings(),
                          .jobs = cores > 0 ? static_cast<unsigned>(cores) : 1u,
                          .progress = ::isatty(STDERR_FILENO) == 1,
                          .settings = default_settings};
    // getopt's own messages are switched off, since the cases below word their own.
    opterr = 0;
    optind = 1;
    // The leading "+" stops parsing at the first argument that is no option, so options must come
    // before SITE. The ":" after it makes a missing value come back as ':' instead of '?'.
    for (int c; (c = getopt_long(argc, argv, "+:p:e:j:qh", long_options.data(), nullptr)) != -1;) {
        switch (c) {
        case 'p':
            options.script_prefix = optarg;
            // The check also tidies the prefix in place ("/cgi-bin/" becomes "/cgi-bin", "/"
            // becomes ""), so the message shows optarg, the text as typed.
            if (!usable_prefix(options.script_prefix))
                return render_usage_error("the script prefix " + shown_name(optarg) +
                                          " cannot be used: a prefix is empty or begins with \"/\", with no \".\" or "
                                          "\"..\" segment and no byte an address would escape");
            break;
        case 'e': {
            std::string bad;
            options.encodings = encodings_named(optarg, bad);
            // An empty list is the sign of failure, and bad then holds the name to report.
            if (options.encodings.empty())
                return render_usage_error("unknown encoding " + shown_name(bad) +
                                          " (tessaline convert --list shows the names)");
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
        case 'h': print_render_usage(stdout); return exit_done;
        case ':': return render_usage_error("the option " + shown_name(argv[optind - 1]) + " needs a value");
        default: {
            // An unknown option arrives as '?', 63, for which the subtraction wraps to a huge
            // number; the test of c against setting_option comes first and refuses it. 259 gives
            // row 3.
            std::size_t row = static_cast<std::size_t>(c - setting_option);
            if (c < setting_option || row >= site_settings.size())
                return render_usage_error("there is no option " + shown_name(argv[optind - 1]));
            // The texts stay the command line's, which lasts as long as the run.
            if (set_setting(options.settings, site_settings[row], optarg ? optarg : "1") == SettingValue::refused)
                return render_usage_error(refused_setting_text(site_settings[row],
                                                               "--" + std::string(site_settings[row].render),
                                                               optarg ? optarg : ""));
            break;
        }
        }
    }
    if (argc - optind != 2)
        return render_usage_error("SITE and OUT are needed");
    options.site = argv[optind];
    options.out = argv[optind + 1];
    return render_site(options);
}
