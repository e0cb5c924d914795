/* blit-identity OUT: blits the cases below with the SDL it is linked with and
 * writes every destination byte to OUT, and says on stderr, for each kind of blit,
 * the blitter the library chose and the time it took:
 *   blit KIND FUNCTION-ADDRESS SECONDS
 * Built once against the port and once against the port without its blit
 * patch: the two OUT files must be the same, byte for byte. The library's
 * private headers are included for the blitter it chose. */

#include "SDL.h"
#include "SDL_blit.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static FILE *out;

static double now(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
}

static void emit(SDL_Surface *dst)
{
	int y;
	for (y = 0; y < dst->h; ++y)
		fwrite((Uint8 *)dst->pixels + y * dst->pitch, 2, dst->w, out);
}

static void blit(const char *kind, SDL_Surface *src, SDL_Rect *from, SDL_Surface *dst, SDL_Rect *to)
{
	const double started = now();
	if (SDL_BlitSurface(src, from, dst, to) != 0) {
		fprintf(stderr, "blit-identity: %s: %s\n", kind, SDL_GetError());
		exit(1);
	}
	fprintf(stderr, "blit %s %p %.3f\n", kind, (void *)src->map->sw_data->blit, now() - started);
}

struct layout {
	const char *name;
	Uint32 r, g, b;
};

static const struct layout sources[] = { { "rgb", 0x0000FF, 0x00FF00, 0xFF0000 }, { "bgr", 0xFF0000, 0x00FF00, 0x0000FF } };
static const struct layout screens[] = { { "rgb565", 0xF800, 0x07E0, 0x001F }, { "bgr565", 0x001F, 0x07E0, 0xF800 } };

/* A SIDE x SIDE surface on pixels of the program's own: the largest of these
 * are past what the port lets a picture's surface take. */
static SDL_Surface *square(int side, int bits, Uint32 r, Uint32 g, Uint32 b, Uint32 a)
{
	void *pixels = calloc((size_t)side * side, (size_t)bits / 8);
	return SDL_CreateRGBSurfaceFrom(pixels, side, side, bits, side * (bits / 8), r, g, b, a);
}

static void freeSquare(SDL_Surface *surface)
{
	void *pixels = surface->pixels;
	SDL_FreeSurface(surface);
	free(pixels);
}

/* Every 24-bit colour, one a pixel, from each source layout into each 565. */
static void everyColour(void)
{
	const int side = 4096;
	size_t s, d;
	for (s = 0; s < 2; ++s)
		for (d = 0; d < 2; ++d) {
			SDL_Surface *src = square(side, 24, sources[s].r, sources[s].g, sources[s].b, 0);
			SDL_Surface *dst = square(side, 16, screens[d].r, screens[d].g, screens[d].b, 0);
			char kind[64];
			Uint32 i;
			for (i = 0; i < (Uint32)side * side; ++i) {
				Uint8 *p = (Uint8 *)src->pixels + (i / side) * src->pitch + (i % side) * 3;
				Uint32 pixel = SDL_MapRGB(src->format, i & 0xFF, (i >> 8) & 0xFF, i >> 16);
				p[0] = pixel & 0xFF;
				p[1] = (pixel >> 8) & 0xFF;
				p[2] = pixel >> 16;
			}
			snprintf(kind, sizeof kind, "24-%s-to-%s", sources[s].name, screens[d].name);
			blit(kind, src, NULL, dst, NULL);
			emit(dst);
			freeSquare(src);
			freeSquare(dst);
		}
}

/* Every pair of (screen value, alpha), each with three source colours: black,
 * white, and one a few steps from the screen's own, so that the blend's
 * rounding goes both ways. */
static void everyBlend(void)
{
	const int side = 4096;
	size_t s, d;
	int colour;
	for (s = 0; s < 2; ++s)
		for (d = 0; d < 2; ++d)
			for (colour = 0; colour < 3; ++colour) {
				SDL_Surface *src = square(side, 32, sources[s].r, sources[s].g, sources[s].b, 0xFF000000);
				SDL_Surface *dst = square(side, 16, screens[d].r, screens[d].g, screens[d].b, 0);
				char kind[64];
				Uint32 i;
				for (i = 0; i < (Uint32)side * side; ++i) {
					const Uint16 screen = i >> 8;
					const Uint8 alpha = i & 0xFF;
					Uint8 r, g, b;
					SDL_GetRGB(screen, dst->format, &r, &g, &b);
					if (colour == 0)
						r = g = b = 0;
					else if (colour == 1)
						r = g = b = 255;
					else {
						r = (Uint8)(r + 5);
						g = (Uint8)(g + 3);
						b = (Uint8)(b - 6);
					}
					((Uint32 *)((Uint8 *)src->pixels + (i / side) * src->pitch))[i % side] =
						SDL_MapRGBA(src->format, r, g, b, alpha);
					((Uint16 *)((Uint8 *)dst->pixels + (i / side) * dst->pitch))[i % side] = screen;
				}
				snprintf(kind, sizeof kind, "32-%s-alpha-to-%s-%d", sources[s].name, screens[d].name, colour);
				blit(kind, src, NULL, dst, NULL);
				emit(dst);
				freeSquare(src);
				freeSquare(dst);
			}
}

/* Odd sizes, offsets and pitches, of pseudo-random content. */
static void oddRectangles(void)
{
	Uint32 seed = 12345;
	int w, x, pad, bits;
	for (bits = 24; bits <= 32; bits += 8)
		for (w = 1; w <= 19; w += 3)
			for (x = 0; x <= 3; ++x)
				for (pad = 2; pad <= 6; pad += 4) {
					const int h = w + 2, sw = w + 5, sh = h + 5;
					const int spitch = sw * (bits / 8) + pad * 2, dpitch = sw * 2 + pad;
					Uint8 *spixels = malloc(spitch * sh), *dpixels = malloc(dpitch * sh + 2);
					SDL_Surface *src, *dst;
					SDL_Rect from = { (Sint16)x, (Sint16)(x / 2), (Uint16)w, (Uint16)h };
					SDL_Rect to = { (Sint16)(3 - x), (Sint16)x, 0, 0 };
					int i;
					for (i = 0; i < spitch * sh; ++i)
						spixels[i] = (Uint8)((seed = seed * 1103515245 + 12345) >> 16);
					for (i = 0; i < dpitch * sh; ++i)
						dpixels[i] = (Uint8)((seed = seed * 1103515245 + 12345) >> 16);
					src = SDL_CreateRGBSurfaceFrom(spixels, sw, sh, bits, spitch, sources[w % 2].r,
								       sources[w % 2].g, sources[w % 2].b,
								       bits == 32 ? 0xFF000000 : 0);
					dst = SDL_CreateRGBSurfaceFrom(dpixels, sw, sh, 16, dpitch,
								       screens[x % 2].r, screens[x % 2].g, screens[x % 2].b, 0);
					SDL_BlitSurface(src, &from, dst, &to);
					fwrite(dpixels, 1, dpitch * sh, out);
					SDL_FreeSurface(src);
					SDL_FreeSurface(dst);
					free(spixels);
					free(dpixels);
				}
	fprintf(stderr, "blit odd-rectangles done\n");
}

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: blit-identity OUT\n");
		return 2;
	}
	out = fopen(argv[1], "wb");
	if (out == NULL) {
		perror(argv[1]);
		return 1;
	}
	everyColour();
	everyBlend();
	oddRectangles();
	return fclose(out) == 0 ? 0 : 1;
}
