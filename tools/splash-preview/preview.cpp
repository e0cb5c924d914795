// splash-preview: shows a picture maker what the device's 16-bit screen will
// hold. It runs the real program on a private 320x240x16 display with the
// picture as "donein.png", reads the screen back and writes it as a PNG, and
// prints the facts about the picture that decide what is shown.

#include "board.h"
#include "harness.h"
#include "tool_support.h"

#include <SDL.h>
#include <SDL_image.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

using namespace harness;
using tools::Interrupted;
using tools::pause;

const char *const kUsage =
    "usage: preview [--device | --board] [--seconds N] [--frames] PICTURE OUT.png\n"
    "  Runs the splash program with PICTURE as donein.png on a virtual 320x240x16\n"
    "  screen and writes what the screen holds after N seconds (default 2) to OUT.png.\n"
    "  --device  run the ARM build under qemu-arm instead of the host build\n"
    "  --board   run the ARM build on an emulated ARM board and read its LCD\n"
    "  --frames  write the screen after each cycle 1..N side by side\n";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    bool device = false;
    bool board = false;
    bool frames = false;
    int seconds = 2;
    std::filesystem::path picture;
    std::filesystem::path output;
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
        } else if (arg == "--frames") {
            options.frames = true;
        } else if (arg == "--seconds" && i + 1 < argc) {
            const std::string value = argv[++i];
            if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
                value.size() > 4 || std::stoi(value) < 1)
                throw UsageError("--seconds takes a whole number of seconds from 1 to 9999");
            options.seconds = std::stoi(value);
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
        throw UsageError("--device and --board are two ways to run the device build: give one");
    if (positional.size() != 2)
        throw UsageError("give one PICTURE and one OUT.png");
    options.picture = positional[0];
    options.output = positional[1];
    return options;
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

std::string alphaFact(SDL_Surface *picture)
{
    const SDL_PixelFormat *format = picture->format;
    if (!(picture->flags & SDL_SRCALPHA) || format->Amask == 0)
        return "alpha: none";
    long partly = 0, clear = 0;
    SDL_LockSurface(picture);
    for (int y = 0; y < picture->h; ++y) {
        const auto *row = static_cast<const std::uint8_t *>(picture->pixels) + y * picture->pitch;
        for (int x = 0; x < picture->w; ++x) {
            std::uint32_t pixel = 0;
            std::memcpy(&pixel, row + x * format->BytesPerPixel, format->BytesPerPixel);
            Uint8 r, g, b, a;
            SDL_GetRGBA(pixel, picture->format, &r, &g, &b, &a);
            partly += a != 0 && a != 255;
            clear += a == 0;
        }
    }
    SDL_UnlockSurface(picture);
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

void printFacts(const std::filesystem::path &path)
{
    const std::string format = detectedFormat(path);
    SDL_Surface *picture = format.empty() || format == "TGA" ? nullptr : IMG_Load(path.c_str());
    if (format == "TGA")
        std::cout << "format: TGA, which is known only by a name ending in .tga; as donein.png it is "
                     "not shown and the screen stays black\n";
    else if (format.empty())
        std::cout << "format: not a picture the image library recognises; it is not shown and the screen "
                     "stays black\n";
    else if (picture == nullptr)
        std::cout << "format: " << format << " by its signature, but it does not decode (" << IMG_GetError()
                  << "); it is not shown and the screen stays black\n";
    else
        std::cout << "format: " << format << ", detected by its signature\n";
    if (picture == nullptr)
        return;
    std::cout << sizeFact(picture) << '\n' << alphaFact(picture) << '\n' << keyFact(picture) << '\n';
    SDL_FreeSurface(picture);
}

std::vector<std::string> programCommand(bool device)
{
    const std::filesystem::path binary = device ? SPLASH_DEVICE_BINARY : SPLASH_HOST_BINARY;
    if (!std::filesystem::exists(binary))
        throw std::runtime_error(binary.string() + " is missing: build it with `make" +
                                 (device ? " device" : "") + "`");
    if (!device)
        return {binary};
    return {"qemu-arm", "-L", SPLASH_DEVICE_SYSROOT, binary};
}

void checkWritable(const std::filesystem::path &path)
{
    std::ofstream probe(path, std::ios::binary | std::ios::app);
    if (!probe)
        throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
}

// Called as the first cycle draws. Frames are read half-way through each
// cycle, clear of the flips.
std::vector<Screen> captureFrames(const Options &options, const std::function<Screen()> &grab)
{
    std::vector<Screen> frames;
    if (options.frames) {
        pause(500ms);
        for (int cycle = 1; cycle <= options.seconds; ++cycle) {
            frames.push_back(grab());
            if (cycle < options.seconds)
                pause(1s);
        }
    } else {
        pause(std::chrono::seconds(options.seconds));
        frames.push_back(grab());
    }
    return frames;
}

std::vector<Screen> runOnDisplay(const Options &options)
{
    const std::vector<std::string> command = programCommand(options.device);
    TempDir work;
    std::filesystem::copy_file(options.picture, work.path() / "donein.png");
    VirtualDisplay display(work.path() / "xvfb.log");
    Process splash({command, work.path(), {{"DISPLAY", display.name()}}, work.path() / "stdout",
                    work.path() / "stderr"});
    // The window appears when the mode is set; the first cycle draws right after.
    const auto started = Clock::now();
    while (!display.hasMappedWindow()) {
        if (!splash.running() || Clock::now() - started > 20s)
            throw std::runtime_error("the program showed no window: " + splash.capturedStderr());
        pause(20ms);
    }
    std::vector<Screen> frames = captureFrames(options, [&] { return display.grab(); });
    if (!splash.running())
        throw std::runtime_error("the program ended early: " + splash.capturedStderr());
    return frames;
}

std::vector<Screen> runOnBoard(const Options &options)
{
    std::cout << "booting the emulated board\n" << std::flush;
    Board board(Board::Files::in(SPLASH_BOARD_DIR), {{"picture", options.picture}});
    if (board.command("start picture") != "started")
        throw std::runtime_error("the board could not start the program; see " + board.serialLog().string());
    std::vector<Screen> frames = captureFrames(options, [&] { return board.screendump(); });
    const std::string status = board.command("status");
    if (status != "running")
        std::cout << "the program ended: " << status << "; it wrote: " << board.command("output").substr(7) << '\n';
    board.command("poweroff");
    return frames;
}

int run(const Options &options)
{
    if (access(options.picture.c_str(), R_OK) != 0 || std::filesystem::is_directory(options.picture))
        throw std::runtime_error("cannot read the picture " + options.picture.string() + ": " +
                                 (errno ? std::strerror(errno) : "it is a folder"));
    checkWritable(options.output);

    printFacts(options.picture);
    const std::vector<Screen> frames = options.board ? runOnBoard(options) : runOnDisplay(options);
    tools::writeLcdPng(options.output, frames, options.frames);
    std::cout << "wrote " << options.output.string() << ": the "
              << (options.board ? "LCD" : "screen") << " "
              << (options.frames ? "after each of cycles 1 to " + std::to_string(options.seconds)
                                 : "after " + std::to_string(options.seconds) + " s")
              << '\n';
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    tools::catchInterrupts();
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
