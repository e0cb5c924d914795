// The floor that the display library sets: start video, set the same mode,
// load the same picture, blit and flip it once, then wait to be killed.

#include <SDL.h>
#include <SDL_image.h>

#include <unistd.h>

int main(int, char **)
{
    SDL_Init(SDL_INIT_VIDEO);
    SDL_Surface *screen = SDL_SetVideoMode(320, 240, 16, SDL_HWSURFACE);
    SDL_Surface *picture = IMG_Load("donein.png");
    if (screen == nullptr)
        return 1;
    SDL_BlitSurface(picture, nullptr, screen, nullptr);
    SDL_Flip(screen);
    for (;;)
        pause();
}
