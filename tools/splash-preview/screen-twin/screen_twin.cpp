// Linked into the screen twin: the device's static executable, the same
// objects and libraries linked the same way, but for --wrap options that
// route SDL_Flip and the allocator through here. The preview runs the twin
// under qemu-arm with the dummy video driver, where there is no LCD to read:
//
// - Each flip writes the screen's pixels to the file SPLASH_SCREEN_FILE (320
//   x 240 16-bit words, as the surface holds them, row after row), by a
//   rename, so that a reader never sees half a screen.
// - The program is held to a data limit, as the kernel's RLIMIT_DATA holds
//   it on the device and on the host, which qemu-arm cannot: it keeps a
//   guest's setrlimit of RLIMIT_DATA from itself, and a limit on qemu-arm's
//   own process is not seen by the guest's mappings. What counts is what the
//   kernel counts, as near as the allocator's callers can be seen: the
//   private writable mappings present when the program starts (its data, the
//   heap so far) and every block handed out since, by its usable size.
//   SPLASH_MEMORY_LIMIT gives the limit in bytes.

#include <SDL.h>

#include <errno.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
int __real_SDL_Flip(SDL_Surface *screen);
void *__real_malloc(size_t);
void *__real_realloc(void *, size_t);
void __real_free(void *);
}

namespace {

long limit_bytes = 0;  // 0: no limit
long held_bytes = 0;   // signed: blocks from before the start are freed too

// The private writable mappings but the stack, as /proc/self/maps lists
// them; qemu-arm answers with the guest's own.
unsigned long long dataMappedAtStart()
{
    FILE *maps = fopen("/proc/self/maps", "r");
    if (maps == NULL)
        return 0;
    unsigned long long total = 0;
    char line[512];
    while (fgets(line, sizeof line, maps) != NULL) {
        unsigned long long from, to;
        char perms[8];
        if (sscanf(line, "%llx-%llx %7s", &from, &to, perms) == 3 && perms[1] == 'w' && perms[3] == 'p' &&
            strstr(line, "[stack") == NULL)
            total += to - from;
    }
    fclose(maps);
    return total;
}

__attribute__((constructor)) void readTheLimit()
{
    const char *limit = getenv("SPLASH_MEMORY_LIMIT");
    if (limit == NULL || *limit == '\0')
        return;
    held_bytes = static_cast<long>(dataMappedAtStart());
    const unsigned long long asked = strtoull(limit, NULL, 10);
    const long most = static_cast<long>(~0ul >> 1);
    limit_bytes = asked > static_cast<unsigned long long>(most) ? most : static_cast<long>(asked);
}

// Takes `bytes` from what is left, or says there is not so much left. The
// program has one thread.
bool take(size_t bytes)
{
    held_bytes += static_cast<long>(bytes);
    if (limit_bytes == 0 || held_bytes <= limit_bytes)
        return true;
    held_bytes -= static_cast<long>(bytes);
    return false;
}

// A block just allocated, counted; or freed and refused as the kernel would
// refuse the memory for it.
void *counted(void *block)
{
    if (block == NULL || take(malloc_usable_size(block)))
        return block;
    __real_free(block);
    errno = ENOMEM;
    return NULL;
}

}  // namespace

extern "C" {

int __wrap_SDL_Flip(SDL_Surface *screen)
{
    const int flipped = __real_SDL_Flip(screen);
    const char *path = getenv("SPLASH_SCREEN_FILE");
    if (path == NULL || *path == '\0' || screen == NULL || screen->format->BytesPerPixel != 2)
        return flipped;
    char partial[4096];
    snprintf(partial, sizeof partial, "%s.new", path);
    FILE *out = fopen(partial, "wb");
    if (out == NULL)
        return flipped;
    bool whole = true;
    for (int y = 0; y < screen->h; ++y)
        whole = whole && fwrite(static_cast<const char *>(screen->pixels) + y * screen->pitch, 2, screen->w, out) ==
                             static_cast<size_t>(screen->w);
    if (fclose(out) == 0 && whole)
        rename(partial, path);
    return flipped;
}

// The C library's calloc takes its block from malloc, and realloc works on
// the allocator's own inner calls, so these three see each block once.
void *__wrap_malloc(size_t size) { return counted(__real_malloc(size)); }

void __wrap_free(void *block)
{
    if (block != NULL)
        held_bytes -= static_cast<long>(malloc_usable_size(block));
    __real_free(block);
}

void *__wrap_realloc(void *block, size_t size)
{
    if (block == NULL)
        return __wrap_malloc(size);
    if (size == 0) {
        __wrap_free(block);
        return NULL;
    }
    const size_t before = malloc_usable_size(block);
    if (size > before && !take(size - before)) {
        errno = ENOMEM;
        return NULL;  // the block stays, as realloc leaves it when it fails
    }
    void *moved = __real_realloc(block, size);
    const long asked = size > before ? static_cast<long>(size - before) : 0;
    if (moved == NULL) {
        held_bytes -= asked;
        return NULL;
    }
    // Settle the estimate against the usable size the allocator gave.
    held_bytes += static_cast<long>(malloc_usable_size(moved)) - static_cast<long>(before) - asked;
    return moved;
}

}
