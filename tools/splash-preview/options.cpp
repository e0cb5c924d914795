// What the preview is asked: its options, and its usage.

#include "preview.h"

#include "harness.h"
#include "formats.h"
#include "imagemagick.h"
#include "process.h"

#include <iostream>

namespace preview {

using namespace harness;
using tools::Interrupted;
using tools::pause;

// Printed to standard output for --help and to standard error after a UsageError. The defaults
// named in the text are set elsewhere, 2 seconds and 64 MiB in Options and the load times at the
// end of parse, so a change there must be made here too.
const char *const kUsage =
    "usage: preview [--device | --board | --boot] [--memory MIB] [--seconds N] [--frames] PICTURE OUT.png\n"
    "  Runs the splash program with PICTURE as donein.png on a virtual 320x240x16\n"
    "  screen and writes what the screen holds after N seconds (default 2) to OUT.png.\n"
    "  --device  run the shipped ARM executable under qemu-arm instead of the host\n"
    "            build (its screens from a twin of the same link)\n"
    "  --board   run the ARM build on an emulated ARM board and read its LCD\n"
    "  --boot    boot the board like a device, from the device bundle with PICTURE\n"
    "            in its picture folder; its start script starts the program\n"
    "  --linux-2.4  with --board or --boot: the board that stands for Linux 2.4\n"
    "            (ARM926, the old ABI only, no user helpers) and its executable; with\n"
    "            --board under a tracer that refuses every call 2.4.27 lacks\n"
    "  --frames  write the screen after each cycle 1..N side by side\n"
    "  --program PATH  run this build of the splash on the display instead\n"
    "  --load-seconds N  how long the program may take to load the picture\n"
    "            (default 10, or 60 for --device and --board)\n"
    "  --memory MIB  the data the program may hold, as a device gives its splash\n"
    "            (default 64); the same on every road\n"
    "  It ends with status 3 when the picture is not shown (with --device and\n"
    "  --board: in a format the device does not read), shows in wrong colours,\n"
    "  takes the program down, never finishes loading, needs more memory or\n"
    "  loads differently from run to run: tools/prepare makes a safe copy.\n";

// Reads the words in one pass and checks them against each other only afterwards, so options may
// come in any order, before or after the two paths. A bad command line leaves as a UsageError,
// which main turns into status 2.
Options parse(int argc, char **argv)
{
    Options options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--device") {
            options.device = true;
        } else if (arg == "--board") {
            options.board = true;
        } else if (arg == "--boot") {
            // A boot is also a board run: the checks below, the load time and roadFor test only
            // `board`, and BoardRoad then looks at `boot`.
            options.board = options.boot = true;
        } else if (arg == "--linux-2.4") {
            options.linux24 = true;
        } else if (arg == "--frames") {
            options.frames = true;
        } else if (arg == "--program" && i + 1 < argc) {
            // Made absolute while the caller's directory is still the current one, since the
            // program is later started with a temporary directory of its own.
            options.program = std::filesystem::absolute(argv[++i]);
        } else if ((arg == "--seconds" || arg == "--load-seconds" || arg == "--memory") && i + 1 < argc) {
            const std::string value = argv[++i];
            // The order matters: std::stoi sees only one to four digits, so it can neither throw
            // nor overflow. "0060" gives 60, while "0", "-5", "1.5" and "10000" are refused.
            if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
                value.size() > 4 || std::stoi(value) < 1)
                throw UsageError(arg + (arg == "--memory" ? " takes a whole number of MiB from 1 to 9999"
                                                          : " takes a whole number of seconds from 1 to 9999"));
            (arg == "--seconds" ? options.seconds : arg == "--memory" ? options.memory_mib : options.load_seconds) =
                std::stoi(value);
        } else if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            std::exit(0);
        } else if (arg.rfind("--", 0) == 0) {
            throw UsageError("unknown option " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    // Catches --device with --boot as well, which has set `board`.
    if (options.device && options.board)
        throw UsageError("--device, --board and --boot are ways to run the device build: give one");
    if (options.linux24 && !options.board)
        throw UsageError("--linux-2.4 is a board: give it with --board or --boot");
    if (positional.size() != 2)
        throw UsageError("give one PICTURE and one OUT.png");
    options.picture = positional[0];
    options.output = positional[1];
    // Zero can only mean that --load-seconds was not given, as the loop refuses values below 1.
    // Chosen after the loop, when the road is known: --boot alone gets 60, a plain run 10.
    if (options.load_seconds == 0)
        options.load_seconds = options.device || options.board ? 60 : 10;
    return options;
}

}  // namespace preview
