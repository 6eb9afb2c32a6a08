/*
 * Turns the command line into an options record and a verdict: run, or exit with success or
 * failure. options_parse resets the record and lets getopt_long feed one switch. Version, help and
 * errors end the scan at once, so later arguments go unread and the record counts only when the
 * verdict is run.
 */
#include "options.h"

#include "images.h"

#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string>

namespace fabricboot {

const char *const usage_text =
    "Usage: fabricboot [OPTIONS]...\n\n"
    "-l, --lbt                             Load LBT firmware.\n"
    "-f, --freq FREQ_MHZ                   Use LBT frequency (863 MHz or 915 MHz).\n"
    "                                      Implies -l. Default to 915 MHz.\n"
    "-i, --info                            Print board informations.\n"
    "-c, --calib                           Print board calibration.\n"
    "-v, --version                         Display version.\n"
    "-h, --help                            Display this help screen.\n";

parse_result options_parse(int argc, char **argv, options *opts)
{
    // Each long name returns its short letter, so one switch serves both forms; the zero entry
    // ends the table.
    static const struct option long_options[] = {
        {"lbt", no_argument, nullptr, 'l'},     {"freq", required_argument, nullptr, 'f'},
        {"info", no_argument, nullptr, 'i'},    {"calib", no_argument, nullptr, 'c'},
        {"version", no_argument, nullptr, 'v'}, {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    *opts = options();
    opterr = 0; // an unknown option gets the usage text, nothing else
    // With glibc, 0 rather than 1 also resets the scanner's hidden state.
    optind = 0; // a fresh scan
    int c;
    while ((c = getopt_long(argc, argv, "lf:icvh", long_options, nullptr)) != -1) {
        switch (c) {
        case 'l':
            opts->lbt = true;
            break;
        case 'f':
            // Zero stands for no match. Bands are compared as text, so "863" passes but "0863" and
            // "863.0" do not; with repeated -f the last one counts.
            opts->freq_mhz = 0;
            for (int band : kLbtBandsMhz)
                if (strcmp(optarg, std::to_string(band).c_str()) == 0)
                    opts->freq_mhz = band;
            if (opts->freq_mhz == 0) {
                fprintf(stderr, "E/ LBT firmware is not available for this frequency\n");
                std::string bands;
                // Built from the table that the check uses, giving "863, 915".
                for (int band : kLbtBandsMhz)
                    bands += (bands.empty() ? "" : ", ") + std::to_string(band);
                fprintf(stderr, "I/ LBT firmware is available for %s MHz\n", bands.c_str());
                return parse_result::exit_failure;
            }
            opts->lbt = true;
            break;
        case 'i':
            opts->info = true;
            break;
        case 'c':
            opts->calib = true;
            break;
        case 'v':
            fputs(kVersionText, stdout);
            return parse_result::exit_success;
        case 'h':
            // Asked for: the text is the answer, on standard output.
            fputs(usage_text, stdout);
            return parse_result::exit_success;
        // getopt_long returns '?' both for an unknown option and for -f without its value.
        default:
            fputs(usage_text, stderr);
            return parse_result::exit_failure;
        }
    }
    return parse_result::run;
}

} // namespace fabricboot
