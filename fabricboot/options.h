// fabricboot's command line.
#ifndef FABRICBOOT_OPTIONS_H
#define FABRICBOOT_OPTIONS_H

namespace fabricboot {

constexpr const char *kVersionText = "fabricboot 5.0.1-vnx21\n";
extern const char *const usage_text;

enum class run_mode { load, info, calib };

struct options {
    bool lbt = false;  // load a listen-before-talk image
    int freq_mhz = 0;  // 863 or 915 once given, 0 before
    bool info = false; // print the board information only
    bool calib = false; // print the calibration only
    run_mode mode() const { return info ? run_mode::info : calib ? run_mode::calib : run_mode::load; }
};

enum class parse_result { run, exit_success, exit_failure };

// Parses the options in the order given; prints the version, the usage text or the frequency
// error itself. exit_success and exit_failure end the program with status 0 or 1: -h and -v end
// it with 0 (the usage text on standard output), an unknown option with 1 (the usage text on
// standard error), a frequency without an image with 1 and the bands that have one.
parse_result options_parse(int argc, char **argv, options *opts);

} // namespace fabricboot

#endif
