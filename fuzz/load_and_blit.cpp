// The fuzz target of the device's image library: what the program does with
// donein.png, on a buffer. The library loads it as IMG_Load does for that
// name, then it is blitted twice onto a 320x240 RGB565 surface, as the
// program's first two cycles draw it (alpha over what the first left), and
// freed. Built by fuzz/build with libFuzzer, AddressSanitizer and
// UndefinedBehaviorSanitizer against SDL and SDL_image as the device builds
// them, with the device's patches.

#include <SDL.h>
#include <SDL_image.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static SDL_Surface *const screen =
        SDL_CreateRGBSurface(SDL_SWSURFACE, 320, 240, 16, 0xf800, 0x07e0, 0x001f, 0);
    if (screen == nullptr || size > 0x7fffffff)
        return 0;
    SDL_RWops *file = SDL_RWFromConstMem(data, static_cast<int>(size));
    SDL_Surface *picture = IMG_LoadTyped_RW(file, 1, const_cast<char *>("png"));
    if (picture != nullptr) {
        SDL_FillRect(screen, nullptr, 0);
        SDL_BlitSurface(picture, nullptr, screen, nullptr);
        SDL_BlitSurface(picture, nullptr, screen, nullptr);
        SDL_FreeSurface(picture);
    }
    return 0;
}
