// splash-preview: shows a picture maker what the device's 16-bit screen will
// hold. It runs the real program on a private 320x240x16 display with the
// picture as "donein.png", reads the screen back and writes it as a PNG, and
// prints the facts about the picture that decide what is shown.

#include "preview.h"

#include "harness.h"
#include "formats.h"
#include "imagemagick.h"
#include "lcd_png.h"
#include "process.h"

#include <Magick++.h>
#include <SDL_image.h>

#include <csignal>
#include <iostream>

namespace {

using namespace harness;
using namespace preview;
using tools::Interrupted;

// On a device road, for a picture of a kind that SDL_image 1.2.4 shows
// otherwise: what a device built on it shows, beside what the executable
// run here did, in one line; 3 where either is not the picture as viewers
// show it, otherwise STATUS.
int judgeOnSdlImage124(const std::string &format, const std::filesystem::path &picture, const RunResult &result,
                       int status)
{
    const std::optional<OnSdlImage124> old = onSdlImage124(format, readFile(picture));
    if (!old)
        return status;
    const std::string here = result.loading == Loading::Died    ? "dies of " + result.signal
                             : result.loading == Loading::Stuck ? "never finishes loading it"
                             : status == 0                      ? "shows it exactly"
                             : leftTheScreenBlack(result)       ? "leaves the screen black"
                                                                : "shows it as the verdict above says";
    std::cout << "verdict on SDL_image 1.2.4: " << old->shows << "; the executable run here " << here;
    if (old->exact && status == 0) {
        std::cout << '\n';
        return status;
    }
    if (way_out == kPrepareIsTheWayOut)
        std::cout << "; the way out: tools/prepare PICTURE donein.png writes a plain PNG that shows exactly on both\n";
    else
        std::cout << "; " << way_out << '\n';
    return 3;
}

int run(const Options &options)
{
    tools::requireReadableFile(options.picture);
    tools::requireWritable(options.output);

    // Only the signatures are read here: the picture itself is first loaded
    // by the program, in a process of its own, where a crash or a loop that
    // never ends is seen rather than suffered.
    const std::string format = detectedFormat(options.picture);
    printFormat(format, options.picture);
    if (!prepareReads(options.picture))
        way_out = "tools/prepare does not read this file either: export the picture anew from its source, as PNG";
    if ((options.device || options.board) && !readByTheDevice(format)) {
        // The build here reads it; the device's library would not.
        std::cout << "on the device: the device's SDL_image 1.2.4 reads no " << format
                  << ", so there the screen stays black\n"
                  << "verdict: not shown on the device; re-export the picture as PNG, or " << way_out << '\n';
        tools::writeLcdPng(options.output, {Screen(kScreenWidth * kScreenHeight, 0)}, false);
        std::cout << "wrote " << options.output.string() << ": the screen as the device would leave it\n";
        return 3;
    }
    const std::unique_ptr<Road> road = roadFor(options);
    RunResult result = road->load(options);
    tools::writeLcdPng(options.output, result.frames, options.frames && result.frames.size() > 1);

    // A damaged picture may load one way in one run and another in the next
    // (memory the decoder never wrote, for one): a second load must end as
    // the first did, with the same first cycle on the screen.
    Options again = options;
    again.frames = false;
    again.seconds = 1;
    const RunResult second = road->load(again);
    // A picture that takes about as long as the load time to load finishes
    // in one load and not in the other: it was measured slow, not loading
    // differently, and the slower load is what it gets.
    const bool one_load_past_the_time = (result.loading == Loading::Stuck) != (second.loading == Loading::Stuck) &&
                                        result.loading != Loading::Died && second.loading != Loading::Died;
    if (one_load_past_the_time && second.loading == Loading::Stuck)
        result = second;
    if (!one_load_past_the_time && !sameOutcome(result, second)) {
        std::cout << "verdict: differs from run to run: ";
        if (second.loading == result.loading)
            std::cout << "both loads drew their first cycle, and the two screens differ in "
                      << differingPixels(result.first_cycle, second.first_cycle) << " of "
                      << kScreenWidth * kScreenHeight << " pixels";
        else
            std::cout << "in the first load " << outcome(result) << ", in the second " << outcome(second);
        std::cout << "; the picture is damaged, and what a device shows cannot be known; " << way_out << '\n';
        std::cout << "wrote " << options.output.string() << ": the screen the first load left\n";
        return 3;
    }

    // A picture that leaves the screen black or takes the program down may
    // only need more memory than the device gives: loaded once more with
    // plenty, it tells.
    if (result.loading == Loading::Died || leftTheScreenBlack(result)) {
        Options roomy = again;
        roomy.memory_mib = kRoomyMiB;
        const RunResult plenty = road->load(roomy);
        // Only where plenty drew the picture is memory what it lacks.
        if (plenty.loading == Loading::Finished && !leftTheScreenBlack(plenty) && !sameOutcome(result, plenty)) {
            std::cout << "verdict: needs more memory than the device gives: with the " << options.memory_mib
                      << " MiB of data the program may hold (--memory) " << outcome(result) << ", with "
                      << kRoomyMiB << " MiB " << outcome(plenty) << "; " << way_out << '\n';
            std::cout << "wrote " << options.output.string() << ": the screen with " << options.memory_mib
                      << " MiB\n";
            return 3;
        }
    }

    int status = 0;
    switch (result.loading) {
    case Loading::Died:
        std::cout << "verdict: takes the splash down: the program died of " << result.signal
                  << " while loading the picture; " << way_out << '\n';
        status = 3;
        break;
    case Loading::Stuck:
        std::cout << "verdict: never finishes loading: the program had not drawn its first cycle "
                  << options.load_seconds << " s after it started"
                  << (one_load_past_the_time ? " in one of two loads (the other drew it within that time)" : "")
                  << ", with a processor " << result.busy_percent << "% busy; " << way_out << '\n';
        status = 3;
        break;
    case Loading::Finished:
        // The program loaded it within the load time; the judging's own
        // decode gets twice that, so that a picture near the limit is
        // judged, not called unchecked one run in a few.
        status = judgeInChild(format, options.picture, result.first_cycle, options.device || options.board,
                              2 * options.load_seconds);
        break;
    }
    if (options.device || options.board)
        status = judgeOnSdlImage124(format, options.picture, result, status);
    std::cout << "wrote " << options.output.string() << ": the " << (options.board ? "LCD" : "screen") << " "
              << (result.loading != Loading::Finished ? "as the program left it"
                  : options.frames ? "after each of cycles 1 to " + std::to_string(options.seconds)
                                   : "after " + std::to_string(options.seconds) + " s")
              << '\n';
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    Magick::InitializeMagick(argv[0]);
    tools::catchInterrupts();
    try {
        tools::fenceImageMagick();
    } catch (const std::exception &error) {
        std::cerr << "preview: " << error.what() << '\n';
        return 1;
    }
    try {
        return run(parse(argc, argv));
    } catch (const UsageError &error) {
        std::cerr << "preview: " << error.what() << '\n' << kUsage;
        return 2;
    } catch (const Interrupted &) {
        std::cerr << "preview: interrupted; the program and its display are ended\n";
        return 130;
    } catch (const std::exception &error) {
        if (tools::interrupted()) {
            std::cerr << "preview: interrupted; the program and its display are ended\n";
            return 130;
        }
        std::cerr << "preview: " << error.what() << '\n';
        return 1;
    }
}
