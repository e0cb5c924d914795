// The preview's parts: what it is asked (options.cpp), the facts about a
// picture (facts.cpp), the roads that run the program with it (roads.cpp)
// and the judging of the screen it drew (judging.cpp); preview.cpp puts them
// in order.
#pragma once

#include "harness.h"

#include <SDL.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace preview {

using harness::Clock;
using harness::Screen;

// --- What it is asked.

extern const char *const kUsage;

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    bool device = false;
    bool board = false;
    bool boot = false;  // on the board, booted from the bundle
    bool linux24 = false;  // the board that stands for Linux 2.4
    bool frames = false;
    int seconds = 2;
    int load_seconds = 0;  // 0: the default for where it runs
    int memory_mib = 64;   // what a small handheld leaves its splash
    std::filesystem::path picture;
    std::filesystem::path output;
    std::filesystem::path program;  // another build of the splash to run on the display
};

Options parse(int argc, char **argv);

// --- The facts about the picture.

// Whether the device's SDL_image 1.2.4 reads FORMAT at all.
bool readByTheDevice(const std::string &format);
// The format the image library finds by the file's signature, as it names
// it; "TGA" for a name ending in .tga, "" for none.
std::string detectedFormat(const std::filesystem::path &picture);
std::string sizeFact(const SDL_Surface *picture);
// The library's decode by its alpha: how many pixels are partly and fully
// transparent, of all; nothing counted where it has no alpha channel.
struct AlphaCounts {
    bool channel = false;
    long partly = 0, clear = 0, all = 0;
};
AlphaCounts countAlpha(SDL_Surface *picture);
std::string alphaFact(const AlphaCounts &alpha);
std::string keyFact(const SDL_Surface *picture);
std::string signalName(int signo);
// What prepare --fast would gain on an opaque picture of FORMAT that shows
// exactly, from the board bench's counts; "" where it gains nothing known.
std::string fastFormGain(const std::string &format);
void printFormat(const std::string &format, const std::filesystem::path &picture);

// --- The program run with the picture.

enum class Loading { Finished, Died, Stuck };

struct RunResult {
    std::vector<Screen> frames;
    Screen first_cycle;  // half-way through the first cycle, what the verdict judges
    Loading loading = Loading::Finished;
    std::string signal;    // what ended it, when it died
    int busy_percent = 0;  // of one processor, when it was stuck
};

// The preview's own decodes may grow this far: a decoder that runs away
// fails to allocate instead of taking the machine's memory. It is also the
// program's memory in the run that tells whether memory is why a picture
// fails.
constexpr int kRoomyMiB = 1024;
constexpr std::uint64_t kToolMemory = std::uint64_t{kRoomyMiB} << 20;

// How the program first drew the picture on each road.
class Road {
public:
    virtual ~Road() = default;
    virtual RunResult load(const Options &options) = 0;
};
// The display road, or the board where the options ask for it.
std::unique_ptr<Road> roadFor(const Options &options);

bool leftTheScreenBlack(const RunResult &run);
// How a load ended, as the verdicts say it.
std::string outcome(const RunResult &run);
long differingPixels(const Screen &one, const Screen &other);
bool sameOutcome(const RunResult &one, const RunResult &other);

// --- What a device on the older library shows.

// A picture of a kind that SDL_image 1.2.4, the library of the device the
// program was first built for, shows otherwise than the library here: what
// it shows, said as the verdict's reason, and whether that is the picture as
// viewers show it.
struct OnSdlImage124 {
    bool exact;
    std::string shows;
};
std::optional<OnSdlImage124> onSdlImage124(const std::string &format, const std::string &bytes);

// --- The judging.

extern const std::string kPrepareIsTheWayOut;
extern std::string way_out;

int inALimitedChild(unsigned seconds, const std::function<int()> &work);
bool prepareReads(const std::filesystem::path &path);
int judgeLoaded(const std::string &format, const std::filesystem::path &path, const Screen &first_cycle,
                bool on_a_device);
int judgeInChild(const std::string &format, const std::filesystem::path &path, const Screen &first_cycle,
                 bool on_a_device, int seconds);

}  // namespace preview
