// Preloaded into the device build when qemu-arm runs it: holds the program to
// a data limit, as the kernel's RLIMIT_DATA holds it on the device and on the
// host. qemu-arm cannot: it keeps a guest's setrlimit of RLIMIT_DATA from
// itself, and a limit on qemu-arm's own process is not seen by the guest's
// mappings, which land in address space qemu reserved before, while qemu's
// own allocations then fail and abort it.
//
// What counts is what the kernel counts, as near as a library can see it:
// the private writable mappings present when the program starts (its
// libraries' data, the heap so far) and every block the allocator hands out
// since, by its usable size. SPLASH_MEMORY_LIMIT gives the limit in bytes.

#include <errno.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {

// The words of the device's processor: its atomics need no library there.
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
    __atomic_store_n(&held_bytes, static_cast<long>(dataMappedAtStart()), __ATOMIC_RELAXED);
    const unsigned long long asked = strtoull(limit, NULL, 10);
    const long most = static_cast<long>(~0ul >> 1);
    __atomic_store_n(&limit_bytes, asked > static_cast<unsigned long long>(most) ? most : static_cast<long>(asked),
                     __ATOMIC_RELAXED);
}

// Takes `bytes` from what is left, or says there is not so much left.
bool take(size_t bytes)
{
    const long limit = __atomic_load_n(&limit_bytes, __ATOMIC_RELAXED);
    const long held = __atomic_add_fetch(&held_bytes, static_cast<long>(bytes), __ATOMIC_RELAXED);
    if (limit == 0 || held <= limit)
        return true;
    __atomic_sub_fetch(&held_bytes, static_cast<long>(bytes), __ATOMIC_RELAXED);
    return false;
}

void giveBack(void *block)
{
    if (block != NULL)
        __atomic_sub_fetch(&held_bytes, static_cast<long>(malloc_usable_size(block)), __ATOMIC_RELAXED);
}

// A block just allocated, counted; or freed and refused as the kernel would
// refuse the memory for it.
void *counted(void *block)
{
    if (block == NULL || take(malloc_usable_size(block)))
        return block;
    __libc_free(block);
    errno = ENOMEM;
    return NULL;
}

}  // namespace

extern "C" {

void *malloc(size_t size) { return counted(__libc_malloc(size)); }

void *calloc(size_t count, size_t size) { return counted(__libc_calloc(count, size)); }

void free(void *block)
{
    giveBack(block);
    __libc_free(block);
}

void *realloc(void *block, size_t size)
{
    if (block == NULL)
        return malloc(size);
    if (size == 0) {
        free(block);
        return NULL;
    }
    const size_t before = malloc_usable_size(block);
    if (size > before && !take(size - before)) {
        errno = ENOMEM;
        return NULL;  // the block stays, as realloc leaves it when it fails
    }
    void *moved = __libc_realloc(block, size);
    const size_t asked = size > before ? size - before : 0;
    if (moved == NULL) {
        __atomic_sub_fetch(&held_bytes, static_cast<long>(asked), __ATOMIC_RELAXED);
        return NULL;
    }
    // Settle the estimate against the usable size the allocator gave.
    __atomic_sub_fetch(&held_bytes, static_cast<long>(before + asked), __ATOMIC_RELAXED);
    __atomic_add_fetch(&held_bytes, static_cast<long>(malloc_usable_size(moved)), __ATOMIC_RELAXED);
    return moved;
}

void *memalign(size_t alignment, size_t size) { return counted(__libc_memalign(alignment, size)); }

void *aligned_alloc(size_t alignment, size_t size) { return counted(__libc_memalign(alignment, size)); }

int posix_memalign(void **out, size_t alignment, size_t size)
{
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void *block = counted(__libc_memalign(alignment, size));
    if (block == NULL)
        return ENOMEM;
    *out = block;
    return 0;
}

}
