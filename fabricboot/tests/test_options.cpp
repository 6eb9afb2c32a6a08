// The command line: which image a run loads, and the runs that end before any hardware access.
#include "images.h"
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace fabricboot;

// Feeds made-up command lines to the option parser and compares its result, the options and the
// text on both output streams. parse makes one such run and hands everything back in an Outcome,
// which the tests check mostly against tables of cases. The runs share one process, so a parse
// must not depend on what an earlier one left behind.
struct Outcome {
    parse_result result;
    options opts;
    std::string out, err;
};

Outcome parse(std::vector<std::string> args)
{
    // Must come before the pointers are taken: an insertion can move the strings and leave argv
    // pointing at old storage.
    args.insert(args.begin(), "fabricboot");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    Outcome o;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // argv ends in a null pointer that argc leaves out: for -f 863 there are four entries and argc
    // is 3.
    o.result = options_parse(int(argv.size() - 1), argv.data(), &o.opts);
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

TEST(Options, ImageChoice)
{
    // -l alone gives 915, yet -f 863 followed by -l stays at 863: -l must not put the default back
    // over a chosen frequency. Of two -f the later one holds.
    const struct {
        std::vector<std::string> args;
        const char *label;
    } cases[] = {
        {{}, "spectral scan"},
        {{"-l"}, "LBT 915 MHz"},
        {{"--lbt"}, "LBT 915 MHz"},
        {{"-f", "915"}, "LBT 915 MHz"},
        {{"-f", "863"}, "LBT 863 MHz"},
        {{"--freq=863"}, "LBT 863 MHz"},
        {{"-l", "-f", "863"}, "LBT 863 MHz"},
        {{"-f", "863", "-l"}, "LBT 863 MHz"},
        {{"-f", "863", "-f", "915"}, "LBT 915 MHz"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Outcome o = parse(c.args);
        ASSERT_EQ(o.result, parse_result::run);
        EXPECT_EQ(o.opts.mode(), run_mode::load);
        EXPECT_STREQ(image_label(image_choose(o.opts.lbt, o.opts.freq_mhz)), c.label);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "");
    }
}

TEST(Options, Modes)
{
    EXPECT_EQ(parse({"-i"}).opts.mode(), run_mode::info);
    EXPECT_EQ(parse({"--calib"}).opts.mode(), run_mode::calib);
    // Both orders are tried because info must win over calib by rank, not by coming first or last.
    EXPECT_EQ(parse({"-c", "-i"}).opts.mode(), run_mode::info);
    EXPECT_EQ(parse({"-i", "-c"}).opts.mode(), run_mode::info);
}

TEST(Options, RunsThatEndAtOnce)
{
    const std::string usage = usage_text;
    // The refusal names the bands that have an image.
    const std::string bad_freq = "E/ LBT firmware is not available for this frequency\n"
                                 "I/ LBT firmware is available for 863, 915 MHz\n";
    // The first option that ends the run decides: --version before -f 868 succeeds, -f 868 before
    // -v fails. 8630 shows that merely starting with a valid band is not enough.
    const struct {
        std::vector<std::string> args;
        parse_result result;
        std::string out, err;
    } cases[] = {
        {{"-v"}, parse_result::exit_success, "fabricboot 5.0.1-vnx21\n", ""},
        {{"--version", "-f", "868"}, parse_result::exit_success, "fabricboot 5.0.1-vnx21\n", ""},
        {{"-f", "868", "-v"}, parse_result::exit_failure, "", bad_freq},
        {{"-f", "868"}, parse_result::exit_failure, "", bad_freq},
        {{"-f", "8630"}, parse_result::exit_failure, "", bad_freq},
        {{"-l", "--freq", "433"}, parse_result::exit_failure, "", bad_freq},
        // Help asked for is a success, on standard output; an option not understood is not.
        {{"-h"}, parse_result::exit_success, usage, ""},
        {{"--help", "-v"}, parse_result::exit_success, usage, ""},
        {{"-v", "--help"}, parse_result::exit_success, "fabricboot 5.0.1-vnx21\n", ""},
        {{"-x"}, parse_result::exit_failure, "", usage},
        {{"--nope"}, parse_result::exit_failure, "", usage},
        {{"-f"}, parse_result::exit_failure, "", usage},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Outcome o = parse(c.args);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
    }
}

TEST(Options, UsageText)
{
    // Spelled out in full because the usage cases above compare with usage_text itself and would
    // not notice a changed wording. A change to the help text has to be repeated here.
    EXPECT_EQ(std::string(usage_text),
              "Usage: fabricboot [OPTIONS]...\n\n"
              "-l, --lbt                             Load LBT firmware.\n"
              "-f, --freq FREQ_MHZ                   Use LBT frequency (863 MHz or 915 MHz).\n"
              "                                      Implies -l. Default to 915 MHz.\n"
              "-i, --info                            Print board informations.\n"
              "-c, --calib                           Print board calibration.\n"
              "-v, --version                         Display version.\n"
              "-h, --help                            Display this help screen.\n");
}

} // namespace
