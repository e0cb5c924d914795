// splash: puts the picture "donein.png" from the working directory on a
// 320x240 screen at 16 bits per pixel and keeps it there, redrawn once a
// second, until the process is killed.

#include <SDL.h>
#include <SDL_image.h>

// The C headers: the device's C library comes without a C++ library.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int, char **)
{
    // Video alone: no event thread, no audio or timer threads. The library's
    // crash guard stays on, so SIGQUIT and faults still shut the display down.
    SDL_Init(SDL_INIT_VIDEO);
    atexit(SDL_Quit);

    SDL_Surface *screen = SDL_SetVideoMode(320, 240, 16, SDL_HWSURFACE);
    if (screen == NULL) {
        // Blitting to or flipping a missing screen would crash, so this is
        // the one failure that is reported.
        fprintf(stderr, "splash: cannot set the 320x240x16 video mode: %s\n", SDL_GetError());
        exit(1);
    }
    // Classic SDL clears a new mode to black, but libsdl1.2-compat (1.2.50
    // and later) hands out its screen uncleared: without this a picture that
    // does not load would leave old heap bytes on the screen for good. On
    // classic SDL a second clear would only cost a slow handheld's start-up.
    const SDL_version *library = SDL_Linked_Version();
    if (SDL_VERSIONNUM(library->major, library->minor, library->patch) >= SDL_VERSIONNUM(1, 2, 50))
        SDL_FillRect(screen, NULL, 0);
    SDL_ShowCursor(SDL_DISABLE);

    // Kept in its decoded format and never freed: the blit converts it and
    // blends its alpha over whatever the last cycle left. A picture that does
    // not load leaves this null; every blit is then refused and the screen
    // stays black.
    SDL_Surface *picture = IMG_Load("donein.png");

    // SIGQUIT goes to the library's crash guard, which shuts the library down
    // from inside the signal. Landing in the middle of a flip, where the X11
    // driver waits for the server with the display's lock held, that
    // shutdown would wait on the same lock for ever. So SIGQUIT waits for
    // the end of each redraw and lands in the sleep.
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGQUIT);
    for (;;) {
        sigprocmask(SIG_BLOCK, &quit, NULL);
        SDL_BlitSurface(picture, NULL, screen, NULL);
        SDL_Flip(screen);
        sigprocmask(SIG_UNBLOCK, &quit, NULL);
        sleep(1);
    }
}
