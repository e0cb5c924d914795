// surface_format PICTURE: what the image library this is linked with makes
// of PICTURE, as the program loads it: the surface's bits a pixel and its
// masks, "BITS RMASK GMASK BMASK AMASK" in hex. Built on every road the
// program is (this machine's library, the port, Debian's armel build), so
// that the cases can hold each of them to a file's format.

#include <SDL.h>
#include <SDL_image.h>

#include <stdio.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: surface_format PICTURE\n");
        return 2;
    }
    SDL_Surface *picture = IMG_Load(argv[1]);
    if (picture == NULL) {
        fprintf(stderr, "surface_format: %s: %s\n", argv[1], IMG_GetError());
        return 1;
    }
    const SDL_PixelFormat *format = picture->format;
    printf("%d %04x %04x %04x %04x\n", format->BitsPerPixel, format->Rmask, format->Gmask, format->Bmask,
                format->Amask);
    SDL_FreeSurface(picture);
    return 0;
}
