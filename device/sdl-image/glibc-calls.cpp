// Debian's static SDL_image is built against glibc with its fortified calls:
// on the device's C library (musl) the three it makes are supplied here,
// each with glibc's meaning, so that the decoders run unchanged.

#include <setjmp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

extern "C" {

int __fprintf_chk(FILE *stream, int, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int written = vfprintf(stream, format, arguments);
    va_end(arguments);
    return written;
}

// An object size of (size_t)-1 says the compiler did not know it; a longer
// text than the object holds ends the program, as glibc's check does.
int __sprintf_chk(char *text, int, size_t object_size, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int written = object_size == (size_t)-1 ? vsprintf(text, format, arguments)
                                                  : vsnprintf(text, object_size, format, arguments);
    va_end(arguments);
    if (written >= 0 && object_size != (size_t)-1 && (size_t)written >= object_size)
        abort();
    return written;
}

void __longjmp_chk(jmp_buf environment, int value)
{
    longjmp(environment, value);
}
}
