// The device's formats only, for the static device build: Debian's static
// SDL_image 1.2 also reads TIFF, WebP, XCF, XV, ICO and CUR, which the
// device's SDL_image 1.2.4 never did, and its TIFF and WebP decoders bring
// libtiff with its codecs and libwebp into the executable. The link wraps
// those formats' entry points (-Wl,--wrap=NAME turns every reference to NAME
// into one to __wrap_NAME), so that IMG_Load answers "Unsupported image
// format" for them, as the device's library does, and their decoders are
// never linked.

#include <SDL.h>

extern "C" {

namespace {

int notThisFormat(SDL_RWops *)
{
    return 0;
}

SDL_Surface *notLoaded(SDL_RWops *)
{
    SDL_SetError("Unsupported image format");
    return NULL;
}

int notInitialised()
{
    SDL_SetError("Unsupported image format");
    return -1;
}

void nothingToQuit() {}

}  // namespace

int __wrap_IMG_isTIF(SDL_RWops *src) { return notThisFormat(src); }
int __wrap_IMG_isWEBP(SDL_RWops *src) { return notThisFormat(src); }
int __wrap_IMG_isXCF(SDL_RWops *src) { return notThisFormat(src); }
int __wrap_IMG_isXV(SDL_RWops *src) { return notThisFormat(src); }
int __wrap_IMG_isICO(SDL_RWops *src) { return notThisFormat(src); }
int __wrap_IMG_isCUR(SDL_RWops *src) { return notThisFormat(src); }

SDL_Surface *__wrap_IMG_LoadTIF_RW(SDL_RWops *src) { return notLoaded(src); }
SDL_Surface *__wrap_IMG_LoadWEBP_RW(SDL_RWops *src) { return notLoaded(src); }
SDL_Surface *__wrap_IMG_LoadXCF_RW(SDL_RWops *src) { return notLoaded(src); }
SDL_Surface *__wrap_IMG_LoadXV_RW(SDL_RWops *src) { return notLoaded(src); }
SDL_Surface *__wrap_IMG_LoadICO_RW(SDL_RWops *src) { return notLoaded(src); }
SDL_Surface *__wrap_IMG_LoadCUR_RW(SDL_RWops *src) { return notLoaded(src); }

int __wrap_IMG_InitTIF() { return notInitialised(); }
int __wrap_IMG_InitWEBP() { return notInitialised(); }
void __wrap_IMG_QuitTIF() { nothingToQuit(); }
void __wrap_IMG_QuitWEBP() { nothingToQuit(); }
}
