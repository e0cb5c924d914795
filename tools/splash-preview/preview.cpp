// splash-preview: shows a picture maker what the device's 16-bit screen will
// hold. It runs the real program on a private 320x240x16 display with the
// picture as "donein.png", reads the screen back and writes it as a PNG, and
// prints the facts about the picture that decide what is shown.

#include "board.h"
#include "harness.h"
#include "tool_support.h"

#include <Magick++.h>
#include <SDL.h>
#include <SDL_image.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace harness;
using tools::Interrupted;
using tools::pause;

const char *const kUsage =
    "usage: preview [--device | --board | --boot] [--memory MIB] [--seconds N] [--frames] PICTURE OUT.png\n"
    "  Runs the splash program with PICTURE as donein.png on a virtual 320x240x16\n"
    "  screen and writes what the screen holds after N seconds (default 2) to OUT.png.\n"
    "  --device  run the ARM build under qemu-arm instead of the host build\n"
    "  --board   run the ARM build on an emulated ARM board and read its LCD\n"
    "  --boot    boot the board like a device, from the device bundle with PICTURE\n"
    "            in its picture folder; its start script starts the program\n"
    "  --linux-2.4  with --board or --boot: the board that stands for Linux 2.4\n"
    "            (the old ABI, no user helpers) and the executable for it; with\n"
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
            options.board = options.boot = true;
        } else if (arg == "--linux-2.4") {
            options.linux24 = true;
        } else if (arg == "--frames") {
            options.frames = true;
        } else if (arg == "--program" && i + 1 < argc) {
            options.program = std::filesystem::absolute(argv[++i]);
        } else if ((arg == "--seconds" || arg == "--load-seconds" || arg == "--memory") && i + 1 < argc) {
            const std::string value = argv[++i];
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
    if (options.device && options.board)
        throw UsageError("--device, --board and --boot are ways to run the device build: give one");
    if (options.linux24 && !options.board)
        throw UsageError("--linux-2.4 is a board: give it with --board or --boot");
    if (positional.size() != 2)
        throw UsageError("give one PICTURE and one OUT.png");
    options.picture = positional[0];
    options.output = positional[1];
    if (options.load_seconds == 0)
        options.load_seconds = options.device || options.board ? 60 : 10;
    return options;
}

// The formats the device's SDL_image 1.2.4 knows by their signature. The
// library here, and the device build under qemu-arm, read more; the static
// device executable reads exactly these.
bool readByTheDevice(const std::string &format)
{
    for (const char *known : {"BMP", "PNM", "XPM", "PCX", "GIF", "JPEG", "ILBM", "PNG"})
        if (format == known)
            return true;
    return format.empty() || format == "TGA";  // not shown anywhere: said as it is
}

// --- Facts about the picture, read with the same image library the program uses.

struct Signature {
    const char *name;
    int (*matches)(SDL_RWops *);
};

// In the order in which the library tries them; TGA is missing because it is
// taken only when the file name says so, which "donein.png" never does.
const Signature kSignatures[] = {
    {"CUR", IMG_isCUR}, {"ICO", IMG_isICO}, {"BMP", IMG_isBMP}, {"GIF", IMG_isGIF}, {"JPEG", IMG_isJPG},
    {"ILBM", IMG_isLBM}, {"PCX", IMG_isPCX}, {"PNG", IMG_isPNG}, {"PNM", IMG_isPNM}, {"TIFF", IMG_isTIF},
    {"XCF", IMG_isXCF},  {"XPM", IMG_isXPM}, {"XV", IMG_isXV},   {"WEBP", IMG_isWEBP},
};

std::string detectedFormat(const std::filesystem::path &picture)
{
    SDL_RWops *file = SDL_RWFromFile(picture.c_str(), "rb");
    if (file == nullptr)
        return {};
    std::string found;
    for (const Signature &signature : kSignatures)
        if (found.empty() && signature.matches(file))
            found = signature.name;
    if (found.empty()) {
        SDL_RWseek(file, 0, RW_SEEK_SET);
        if (SDL_Surface *tga = IMG_LoadTGA_RW(file)) {
            SDL_FreeSurface(tga);
            found = "TGA";
        }
    }
    SDL_RWclose(file);
    return found;
}

std::string sizeFact(const SDL_Surface *picture)
{
    const int w = picture->w, h = picture->h;
    std::string fact = "size: " + std::to_string(w) + "x" + std::to_string(h);
    if (w == kScreenWidth && h == kScreenHeight)
        return fact + ", fills the 320x240 screen exactly";
    std::vector<std::string> notes;
    if (w > kScreenWidth)
        notes.push_back(std::to_string(w - kScreenWidth) + " columns on the right are cut off");
    if (h > kScreenHeight)
        notes.push_back(std::to_string(h - kScreenHeight) + " rows at the bottom are cut off");
    if (w < kScreenWidth)
        notes.push_back("a black margin of " + std::to_string(kScreenWidth - w) + " columns on the right");
    if (h < kScreenHeight)
        notes.push_back("a black margin of " + std::to_string(kScreenHeight - h) + " rows at the bottom");
    fact += " against the 320x240 screen, placed at the top-left corner:";
    for (std::size_t i = 0; i < notes.size(); ++i)
        fact += (i ? "; " : " ") + notes[i];
    return fact;
}

// The library's own decode, as 8-bit RGBA; pixels of a colour key are clear.
std::vector<std::uint8_t> rgbaOf(SDL_Surface *picture)
{
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(picture->w) * picture->h * 4);
    const SDL_PixelFormat *format = picture->format;
    const bool keyed = picture->flags & SDL_SRCCOLORKEY;
    SDL_LockSurface(picture);
    for (int y = 0; y < picture->h; ++y) {
        const auto *row = static_cast<const std::uint8_t *>(picture->pixels) + y * picture->pitch;
        for (int x = 0; x < picture->w; ++x) {
            std::uint32_t pixel = 0;
            std::memcpy(&pixel, row + x * format->BytesPerPixel, format->BytesPerPixel);
            std::uint8_t *out = &rgba[(static_cast<std::size_t>(y) * picture->w + x) * 4];
            SDL_GetRGBA(pixel, picture->format, &out[0], &out[1], &out[2], &out[3]);
            if (keyed && pixel == format->colorkey)
                out[3] = 0;
        }
    }
    SDL_UnlockSurface(picture);
    return rgba;
}

std::string alphaFact(SDL_Surface *picture)
{
    if (!(picture->flags & SDL_SRCALPHA) || picture->format->Amask == 0)
        return "alpha: none";
    long partly = 0, clear = 0;
    const std::vector<std::uint8_t> rgba = rgbaOf(picture);
    for (std::size_t i = 3; i < rgba.size(); i += 4) {
        partly += rgba[i] != 0 && rgba[i] != 255;
        clear += rgba[i] == 0;
    }
    const long all = static_cast<long>(picture->w) * picture->h;
    return "alpha: a channel; " + std::to_string(partly) + " of " + std::to_string(all) +
           " pixels are partly transparent and move toward their colour cycle after cycle, " +
           std::to_string(clear) + " are fully transparent and stay black";
}

std::string keyFact(const SDL_Surface *picture)
{
    if (!(picture->flags & SDL_SRCCOLORKEY))
        return "colour key: none";
    Uint8 r, g, b;
    SDL_GetRGB(picture->format->colorkey, picture->format, &r, &g, &b);
    char text[128];
    std::snprintf(text, sizeof text, "colour key: RGB %u,%u,%u; pixels of that colour are never drawn and stay black",
                  r, g, b);
    return text;
}

// A second, independent decode of the file, by ImageMagick (and netpbm):
// 8-bit RGBA, or nothing where neither reads it, or reads it larger than any
// picture a tool here takes, with what the decoder said in `why`.
constexpr long kMaxPixels = tools::kPrepareMaxPixels;
struct SecondDecode {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    int depth = 8;  // bits a sample in the file
    // A GIF frame placed on its logical screen, as viewers show it.
    std::optional<tools::FrameOnItsScreen> frame;
    // The EXIF orientation it was turned upright by, as viewers turn it.
    int turned_by_orientation = 0;
};

std::optional<SecondDecode> decodeIndependently(const std::filesystem::path &path, std::string &why)
{
    try {
        // From the bytes, so that the name cannot pick a coder; ILBM through
        // netpbm, which ImageMagick has no coder for.
        const tools::ForImageMagick picture = tools::forImageMagick(path, kMaxPixels);
        std::string damage;  // what was read is judged all the same
        Magick::Image image = tools::readFirstFrame(picture, damage);
        const double pixels = static_cast<double>(image.columns()) * static_cast<double>(image.rows());
        if (image.columns() == 0 || pixels > kMaxPixels) {
            why = "it finds no picture of at most " + std::to_string(kMaxPixels / 1000000) + " million pixels";
            return std::nullopt;
        }
        const std::optional<tools::FrameOnItsScreen> frame = tools::placeOnItsLogicalScreen(image);
        const Magick::OrientationType orientation = image.orientation();
        const bool turned = orientation != Magick::UndefinedOrientation && orientation != Magick::TopLeftOrientation;
        if (turned)
            image.autoOrient();
        // The gamma is dealt with by what is said of it.
        tools::asSrgbSamples(image);
        SecondDecode decoded{static_cast<int>(image.columns()), static_cast<int>(image.rows()), {},
                             static_cast<int>(image.depth()), frame, turned ? static_cast<int>(orientation) : 0};
        decoded.rgba.resize(static_cast<std::size_t>(decoded.width) * decoded.height * 4);
        image.write(0, 0, decoded.width, decoded.height, "RGBA", Magick::CharPixel, decoded.rgba.data());
        return decoded;
    } catch (const std::exception &error) {
        why = error.what();
        return std::nullopt;
    }
}

// What the first cycle puts on the LCD for one pixel: blended over black and
// cut to 5, 6 and 5 bits.
std::array<int, 3> firstCycle565(const std::uint8_t *rgba)
{
    const auto over_black = [&](int channel) { return rgba[channel] * rgba[3] / 255; };
    return {over_black(0) >> 3, over_black(1) >> 2, over_black(2) >> 3};
}

struct ScreenCheck {
    long differing = 0;
    int x = -1, y = -1;        // the first pixel that differs
    std::uint16_t shown = 0;   // there, on the screen
    std::uint16_t wanted = 0;  // there, as the file's colours cut to 565 give it
};

// The screen after the first cycle against the file's own colours, blended
// over black and cut to 5, 6 and 5 bits, at the top-left corner and clipped.
// A partly transparent pixel may be a step off: the library blends with its
// own rounding. JPEG decoders differ by up to `lossy` steps.
ScreenCheck compareScreen(const Screen &screen, const SecondDecode &file, int lossy)
{
    ScreenCheck check;
    for (int y = 0; y < kScreenHeight; ++y)
        for (int x = 0; x < kScreenWidth; ++x) {
            std::array<int, 3> wanted{0, 0, 0};
            int tolerance = lossy;
            if (x < file.width && y < file.height) {
                const std::uint8_t *rgba = &file.rgba[(static_cast<std::size_t>(y) * file.width + x) * 4];
                wanted = firstCycle565(rgba);
                if (rgba[3] != 0 && rgba[3] != 255)
                    tolerance = std::max(tolerance, 1);
            }
            const std::uint16_t shown = screen[y * kScreenWidth + x];
            const std::array<int, 3> held{shown >> 11, (shown >> 5) & 63, shown & 31};
            int distance = 0;
            for (int c = 0; c < 3; ++c)
                distance = std::max(distance, std::abs(held[c] - wanted[c]));
            if (distance <= tolerance)
                continue;
            if (check.differing++ == 0) {
                check.x = x;
                check.y = y;
                check.shown = shown;
                check.wanted = static_cast<std::uint16_t>(wanted[0] << 11 | wanted[1] << 5 | wanted[2]);
            }
        }
    return check;
}

// A grey PNG with a transparent colour: colour type 0 in IHDR and a tRNS chunk.
bool isGreyPngWithTransparentColour(const std::filesystem::path &path)
{
    const std::string bytes = readFile(path);
    if (bytes.size() < 33 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes[25] != 0)
        return false;
    for (std::size_t at = 8; at + 8 <= bytes.size();) {
        const std::uint32_t length = static_cast<std::uint8_t>(bytes[at]) << 24 |
                                     static_cast<std::uint8_t>(bytes[at + 1]) << 16 |
                                     static_cast<std::uint8_t>(bytes[at + 2]) << 8 |
                                     static_cast<std::uint8_t>(bytes[at + 3]);
        const std::string type = bytes.substr(at + 4, 4);
        if (type == "tRNS")
            return true;
        if (type == "IDAT" || type == "IEND")
            return false;
        at += 12 + static_cast<std::size_t>(length);
    }
    return false;
}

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

std::string signalName(int signo)
{
    const char *abbreviation = sigabbrev_np(signo);
    return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signo);
}

void printFormat(const std::string &format)
{
    if (format == "TGA")
        std::cout << "format: TGA, which is known only by a name ending in .tga; as donein.png it is "
                     "not shown and the screen stays black\n";
    else if (format.empty())
        std::cout << "format: not a picture the image library recognises; it is not shown and the screen "
                     "stays black\n";
    else
        std::cout << "format: " << format << ", detected by its signature\n";
}

// The program as the display road runs it, held to `memory_mib` of data: by
// the kernel's limit here, and under qemu-arm, which keeps that limit from
// its guest, by the library preloaded into it that counts the same.
std::vector<std::string> programCommand(bool device, int memory_mib)
{
    const std::filesystem::path binary = device ? SPLASH_DEVICE_BINARY : SPLASH_HOST_BINARY;
    std::vector<std::filesystem::path> needed{binary};
    if (device)
        needed.push_back(SPLASH_DEVICE_MEMORY_CAP);
    for (const std::filesystem::path &file : needed)
        if (!std::filesystem::exists(file))
            throw std::runtime_error(file.string() + " is missing: build it with `make" + (device ? " device" : "") +
                                     "`");
    if (!device)
        return {binary};
    return {"qemu-arm",
            "-E",
            std::string("LD_PRELOAD=") + SPLASH_DEVICE_MEMORY_CAP,
            "-E",
            "SPLASH_MEMORY_LIMIT=" + std::to_string(std::uint64_t(memory_mib) << 20),
            "-L",
            SPLASH_DEVICE_SYSROOT,
            binary};
}

// Called as the first cycle draws. Frames are read half-way through each
// cycle, clear of the flips.
std::vector<Screen> captureFrames(const Options &options, const std::function<Screen()> &grab, Screen &first_cycle)
{
    std::vector<Screen> frames;
    pause(500ms);
    first_cycle = grab();
    if (options.frames) {
        for (int cycle = 1; cycle <= options.seconds; ++cycle) {
            frames.push_back(cycle == 1 ? first_cycle : grab());
            if (cycle < options.seconds)
                pause(1s);
        }
    } else {
        pause(std::chrono::seconds(options.seconds) - 500ms);
        frames.push_back(grab());
    }
    return frames;
}

// What the program is doing while the picture loads, as one look tells.
struct LoadState {
    enum { Loading, Asleep, Died } what = Loading;
    std::string signal;        // what ended it, when it died
    double cpu_seconds = 0;    // its processor time so far, while loading
};

// Looks at the program every `interval` until its first pause (its first
// cycle is drawn), its death, or the load time is up; then captures the
// frames, or the screen as the program left it.
RunResult waitForTheFirstCycle(const Options &options, Clock::time_point started,
                               const std::function<LoadState()> &look, const std::function<Screen()> &grab,
                               Clock::duration interval)
{
    RunResult result;
    const auto deadline = started + std::chrono::seconds(options.load_seconds);
    for (LoadState state = look(); state.what != LoadState::Asleep; state = look()) {
        if (state.what == LoadState::Died) {
            result.loading = Loading::Died;
            result.signal = state.signal;
            result.frames.push_back(grab());
            return result;
        }
        if (Clock::now() > deadline) {
            pause(1s);
            const double busy = (look().cpu_seconds - state.cpu_seconds) * 100 + 0.5;
            result.busy_percent = std::clamp(static_cast<int>(busy), 0, 100);
            result.loading = Loading::Stuck;
            result.frames.push_back(grab());
            return result;
        }
        pause(interval);
    }
    result.frames = captureFrames(options, grab, result.first_cycle);
    return result;
}

RunResult runOnDisplay(const Options &options)
{
    const std::vector<std::string> command = options.program.empty()
                                                 ? programCommand(options.device, options.memory_mib)
                                                 : std::vector<std::string>{options.program.string()};
    TempDir work;
    std::filesystem::copy_file(options.picture, work.path() / "donein.png");
    VirtualDisplay display(work.path() / "xvfb.log");
    Process splash({command, work.path(), {{"DISPLAY", display.name()}}, work.path() / "stdout",
                    work.path() / "stderr", false,
                    // qemu-arm's guest is held by the preloaded library instead.
                    options.device && options.program.empty() ? 0 : std::uint64_t(options.memory_mib) << 20});
    // The window appears when the mode is set; then the picture loads, the
    // first cycle draws, and the program pauses for the first time.
    const auto started = Clock::now();
    while (!display.hasMappedWindow()) {
        // The picture loads right after the mode is set: a crash may come
        // before the window is seen.
        const std::optional<ExitStatus> status = splash.waitExit(0s);
        if (status && status->signaled)
            break;
        if (status || Clock::now() - started > 20s)
            throw std::runtime_error("the program showed no window: " + splash.capturedStderr());
        pause(20ms);
    }
    const auto look = [&] {
        LoadState state;
        if (splash.asleep()) {
            state.what = LoadState::Asleep;
        } else if (const std::optional<ExitStatus> status = splash.waitExit(0s)) {
            if (!status->signaled)
                throw std::runtime_error("the program ended early: " + splash.capturedStderr());
            state.what = LoadState::Died;
            state.signal = signalName(status->code);
        } else {
            state.cpu_seconds = splash.cpuSeconds();
        }
        return state;
    };
    RunResult result = waitForTheFirstCycle(options, started, look, [&] { return display.grab(); }, 10ms);
    if (result.loading == Loading::Finished && !splash.running())
        throw std::runtime_error("the program ended early: " + splash.capturedStderr());
    return result;
}

// Each load of the picture starts the program afresh where it ran first: on
// a display of its own each time, or on the one board, booted once.
class Road {
public:
    virtual ~Road() = default;
    virtual RunResult load(const Options &options) = 0;
};

class DisplayRoad : public Road {
public:
    RunResult load(const Options &options) override { return runOnDisplay(options); }
};

class BoardRoad : public Road {
public:
    RunResult load(const Options &options) override
    {
        if (!board_)
            return options.boot ? boot(options) : firstLaunch(options);
        return options.boot ? restart(options) : launch(options);
    }

    ~BoardRoad() override
    {
        try {
            if (board_ && !booted_)
                board_->command("poweroff");
        } catch (const std::exception &) {
            // The board is ended with its emulator either way.
        }
    }

private:
    static std::string dataLimitKiB(const Options &options) { return std::to_string(options.memory_mib * 1024); }

    // Booted from the bundle: the start script started the program, and its
    // pid file names it.
    RunResult boot(const Options &options)
    {
        std::cerr << "preview: booting the emulated board like a device, from the bundle\n";
        Board::Options boot;
        boot.console_shell = true;
        boot.boot_timeout = 180s;
        boot.files["usr/share/splash/donein.png"] = options.picture;
        boot.kernel_arguments = "board.memory=" + dataLimitKiB(options);
        board_ = std::make_unique<Board>(options.linux24 ? Board::Files::bootingLinux24LikeADevice(SPLASH_BOARD_DIR)
                                                         : Board::Files::bootingLikeADevice(SPLASH_BOARD_DIR),
                                         std::map<std::string, std::filesystem::path>{}, boot);
        booted_ = true;
        return watchBooted(options, Clock::now());
    }

    // Again, as someone at the console would: the start script restarts it.
    RunResult restart(const Options &options)
    {
        const auto started = Clock::now();
        board_->command("ulimit -d " + dataLimitKiB(options) + "; /etc/init.d/S05splash restart >/dev/null 2>&1",
                        60s);
        return watchBooted(options, started);
    }

    RunResult watchBooted(const Options &options, Clock::time_point started)
    {
        // "asleep", "running TICKS" (its processor time in 1/100 s) or "gone".
        const std::string ask = "p=$(cat /var/run/splash.pid); "
                                "if grep -q nanosleep /proc/$p/wchan 2>/dev/null; then echo asleep; "
                                "elif set -- $(cat /proc/$p/stat 2>/dev/null) && [ $# -gt 15 ] && [ \"$3\" != Z ]; "
                                "then echo running $((${14} + ${15})); else echo gone; fi";
        const auto look = [&] {
            const std::string answer = board_->command(ask);  // "0 WHAT|"
            LoadState state;
            if (answer.rfind("0 asleep", 0) == 0) {
                state.what = LoadState::Asleep;
            } else if (answer.rfind("0 running ", 0) == 0) {
                state.cpu_seconds = std::stod(answer.substr(10)) / 100;
            } else {
                state.what = LoadState::Died;
                state.signal = "a signal or an exit: the start script's program is gone";
            }
            return state;
        };
        return waitForTheFirstCycle(options, started, look, [&] { return board_->screendump(); }, 100ms);
    }

    RunResult firstLaunch(const Options &options)
    {
        std::cerr << "preview: booting the emulated board" << (options.linux24 ? " that stands for Linux 2.4" : "")
                  << "\n";
        const std::map<std::string, std::filesystem::path> pictures{{"picture", options.picture}};
        if (options.linux24) {
            Board::Options under_the_tracer;
            under_the_tracer.kernel_arguments = "board.old-abi";
            board_ = std::make_unique<Board>(Board::Files::speakingLinux24(SPLASH_BOARD_DIR), pictures,
                                             under_the_tracer);
        } else {
            board_ = std::make_unique<Board>(Board::Files::in(SPLASH_BOARD_DIR), pictures);
        }
        return launch(options);
    }

    RunResult launch(const Options &options)
    {
        Board &board = *board_;
        if (board.command("memory " + dataLimitKiB(options)) != "memory " + dataLimitKiB(options) ||
            board.command("launch picture") != "launched")
            throw std::runtime_error("the board could not start the program; see " + board.serialLog().string());
        // "asleep", "running TICKS" (its processor time in 1/100 s), or how it ended.
        const auto look = [&] {
            const std::string answer = board.command("state");
            LoadState state;
            if (answer == "asleep") {
                state.what = LoadState::Asleep;
            } else if (answer.rfind("signal ", 0) == 0) {
                state.what = LoadState::Died;
                state.signal = signalName(std::stoi(answer.substr(7)));
            } else if (answer.rfind("running ", 0) == 0) {
                state.cpu_seconds = std::stod(answer.substr(8)) / 100;
            } else {
                throw std::runtime_error("the program ended early: " + answer + "; it wrote: " +
                                         board.command("output").substr(7));
            }
            return state;
        };
        RunResult result = waitForTheFirstCycle(options, Clock::now(), look, [&] { return board.screendump(); }, 100ms);
        if (result.loading == Loading::Finished) {
            const std::string status = board.command("status");
            if (status != "running")
                std::cout << "the program ended: " << status << "; it wrote: " << board.command("output").substr(7)
                          << '\n';
        }
        return result;
    }

    std::unique_ptr<Board> board_;
    bool booted_ = false;  // from the bundle, by its start script
};

// What to do about a picture that is not shown exactly: tools/prepare where
// it reads the picture, otherwise a new export from wherever the picture
// came from. Set once per run, before the judging child is forked.
const std::string kPrepareIsTheWayOut =
    "the way out: tools/prepare PICTURE donein.png writes a plain PNG that shows exactly";
std::string way_out = kPrepareIsTheWayOut;

bool leftTheScreenBlack(const RunResult &run)
{
    return run.loading == Loading::Finished &&
           std::all_of(run.first_cycle.begin(), run.first_cycle.end(), [](std::uint16_t pixel) { return pixel == 0; });
}

// How a load ended, as the verdicts say it.
std::string outcome(const RunResult &run)
{
    switch (run.loading) {
    case Loading::Died: return "the program died of " + run.signal;
    case Loading::Stuck: return "it never finished loading";
    case Loading::Finished: break;
    }
    return leftTheScreenBlack(run) ? "the screen stayed black" : "it drew its first cycle";
}

long differingPixels(const Screen &one, const Screen &other)
{
    long differing = 0;
    for (std::size_t i = 0; i < std::min(one.size(), other.size()); ++i)
        differing += one[i] != other[i];
    return differing + static_cast<long>(std::max(one.size(), other.size()) - std::min(one.size(), other.size()));
}

bool sameOutcome(const RunResult &one, const RunResult &other)
{
    return one.loading == other.loading && (one.loading != Loading::Finished || one.first_cycle == other.first_cycle);
}

// `work` in a child under the preview's memory limit and `seconds`: a
// decode that runs away ends the child, not the preview. The child's wait
// status; waiting is cut short by the preview's own interruption.
int inALimitedChild(unsigned seconds, const std::function<int()> &work)
{
    std::cout.flush();
    const pid_t child = fork();
    if (child < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (child == 0) {
        const rlimit data{kToolMemory, kToolMemory};
        setrlimit(RLIMIT_DATA, &data);
        signal(SIGXCPU, SIG_DFL);
        tools::limitProcessorTime(seconds);
        const int status = work();
        std::cout.flush();
        _exit(status);
    }
    struct Reap {
        pid_t pid;
        ~Reap()
        {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reap{child};
    int raw = 0;
    while (waitpid(child, &raw, WNOHANG) != child)
        pause(20ms);
    reap.pid = -1;
    return raw;
}

// Whether tools/prepare reads the picture: its reading done in a child
// under prepare's limits and time, since a damaged file may hang or crash a
// decoder here too.
bool prepareReads(const std::filesystem::path &path)
{
    const int raw = inALimitedChild(tools::kPrepareSeconds, [&] {
        try {
            tools::limitImageMagickAsPrepareDoes();
            tools::readAsPrepareDoes(path);
            return 0;
        } catch (const std::exception &) {
            return 1;
        }
    });
    return WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}

// The verdict on a picture the program loaded: the screen it drew in its
// first cycle against what the file holds, decoded independently. 0 when it
// shows as it should.
int judgeLoaded(const std::string &format, const std::filesystem::path &path, const Screen &first_cycle)
{
    if (format == "TGA" || format.empty()) {
        std::cout << "verdict: not shown; " << way_out << '\n';
        return 3;
    }
    SDL_Surface *picture = IMG_Load(path.c_str());
    if (picture == nullptr) {
        std::cout << "format: " << format << " by its signature, but it does not decode (" << IMG_GetError()
                  << "); it is not shown and the screen stays black\n"
                  << "verdict: not shown; " << way_out
                  << (way_out == kPrepareIsTheWayOut ? ", if the picture can be read at all\n" : "\n");
        return 3;
    }
    std::cout << sizeFact(picture) << '\n' << alphaFact(picture) << '\n' << keyFact(picture) << '\n';
    SDL_FreeSurface(picture);

    std::string why;
    const std::optional<SecondDecode> file = decodeIndependently(path, why);
    if (!file) {
        // Every format the device shows has a second decoder here: one that
        // refuses the file says it is damaged, and what the image library
        // makes of it is a guess no other decoder shares.
        std::cout << "verdict: not checked: no second decoder here reads this " << format << " ("
                  << tools::decoderSays(why) << "); the file is likely damaged, and what a device shows is the image "
                  << "library's guess at it; " << way_out << '\n';
        return 3;
    }
    // True to the eye: where the file's colour information makes a viewer
    // show other colours than its samples, those are what the screen is
    // judged against.
    const std::optional<double> gamma = tools::pngGammaToCorrect(readFile(path));
    SecondDecode viewed = *file;
    if (gamma)
        for (std::size_t i = 0; i < viewed.rgba.size(); ++i)
            if (i % 4 != 3)
                viewed.rgba[i] = tools::asAViewerShows(viewed.rgba[i], *gamma);
    const bool zero_fourth_bytes = tools::isBmpWithAnAllZeroFourthByte(readFile(path));
    if (zero_fourth_bytes)
        for (std::size_t i = 3; i < viewed.rgba.size(); i += 4)
            viewed.rgba[i] = 255;
    // A 16-bit sample cut to 8 bits by its high byte (the image library) or
    // rounded (the second decoder) is the same colour either way, but may
    // land a step apart on the screen.
    const int lossy = format == "JPEG" ? 2 : file->depth > 8 ? 1 : 0;
    const ScreenCheck check = compareScreen(first_cycle, viewed, lossy);
    if (check.differing == 0) {
        std::cout << "verdict: shows exactly: the LCD will hold the picture's 16-bit quantization\n";
        return 0;
    }
    std::cout << "verdict: shows in wrong colours: ";
    if (gamma && compareScreen(first_cycle, *file, lossy).differing == 0) {
        char said[200];
        std::snprintf(said, sizeof said,
                      "the file's gAMA %.5f says how its samples are to be shown, and a colour-managed viewer shows "
                      "them %s than the device, which shows the samples as they are",
                      *gamma, *gamma * 2.2 > 1 ? "brighter" : "darker");
        std::cout << said;
    } else if (file->turned_by_orientation != 0) {
        std::cout << "the file's EXIF orientation (" << file->turned_by_orientation
                  << ") has viewers turn it upright; the image library ignores it, so the LCD shows it turned";
    } else if (file->frame) {
        char said[200];
        std::snprintf(said, sizeof said,
                      "the GIF's first frame sits at %ld,%ld on its %zux%zu logical screen, where viewers show it; "
                      "the image library draws the frame alone at 0,0",
                      file->frame->x, file->frame->y, file->frame->screen_width, file->frame->screen_height);
        std::cout << said;
    } else if (zero_fourth_bytes && compareScreen(first_cycle, *file, lossy).differing == 0)
        std::cout << "the fourth byte of this 32-bit BMP is 0 in every pixel; viewers show the picture opaque, and "
                     "the image library takes that byte as alpha and leaves the screen black";
    else if (isGreyPngWithTransparentColour(path))
        std::cout << "a grey PNG with a transparent colour (tRNS) is decoded by the image library as grey and "
                     "alpha labelled red and green, so grey shows as red, alpha as green and blue as 0";
    else
        std::cout << "what the screen shows differs from what the file holds";
    char where[160];
    std::snprintf(where, sizeof where, " (%ld of %d pixels; at %d,%d the screen holds 0x%04x for 0x%04x)",
                  check.differing, kScreenWidth * kScreenHeight, check.x, check.y, check.shown, check.wanted);
    std::cout << where << "; " << way_out << '\n';
    return 3;
}

// judgeLoaded in a child under the preview's memory limit and the load time.
int judgeInChild(const std::string &format, const std::filesystem::path &path, const Screen &first_cycle,
                 int seconds)
{
    const int raw =
        inALimitedChild(static_cast<unsigned>(seconds), [&] { return judgeLoaded(format, path, first_cycle); });
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WTERMSIG(raw) == SIGXCPU || WTERMSIG(raw) == SIGKILL)
        std::cout << "verdict: not checked: the image library here took more than " << seconds
                  << " s of processor time to decode it; " << way_out << '\n';
    else
        std::cout << "verdict: not checked: the image library here died of " << signalName(WTERMSIG(raw))
                  << " decoding it; " << way_out << '\n';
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
    printFormat(format);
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
    std::unique_ptr<Road> road;
    if (options.board)
        road = std::make_unique<BoardRoad>();
    else
        road = std::make_unique<DisplayRoad>();
    const RunResult result = road->load(options);
    tools::writeLcdPng(options.output, result.frames, options.frames && result.frames.size() > 1);

    // A damaged picture may load one way in one run and another in the next
    // (memory the decoder never wrote, for one): a second load must end as
    // the first did, with the same first cycle on the screen.
    Options again = options;
    again.frames = false;
    again.seconds = 1;
    const RunResult second = road->load(again);
    if (!sameOutcome(result, second)) {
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
                  << options.load_seconds << " s after it started, with a processor " << result.busy_percent
                  << "% busy; " << way_out << '\n';
        status = 3;
        break;
    case Loading::Finished:
        status = judgeInChild(format, options.picture, result.first_cycle, options.load_seconds);
        break;
    }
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
