/* fb-floor: what a minimal framebuffer splash does, the floor that the
 * splash program is measured against: decodes donein.png with libpng, and
 * then once a second for ever converts it to the LCD's RGB565 (the top bits
 * of each channel) straight into the mapped /dev/fb0 at the top-left corner,
 * a plain loop, and sleeps. Runs on the board, built static. */

#include <png.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "framebuffer.h"

int main(void)
{
	struct fb_var_screeninfo mode;
	struct fb_fix_screeninfo layout;
	png_image image = {0};
	png_bytep rgb;
	uint8_t *lcd;
	unsigned x, y, width, height;

	image.version = PNG_IMAGE_VERSION;
	if (!png_image_begin_read_from_file(&image, "donein.png")) {
		fprintf(stderr, "fb-floor: donein.png: %s\n", image.message);
		return 1;
	}
	image.format = PNG_FORMAT_RGB;
	rgb = malloc(PNG_IMAGE_SIZE(image));
	if (rgb == NULL || !png_image_finish_read(&image, NULL, rgb, 0, NULL)) {
		fprintf(stderr, "fb-floor: donein.png: %s\n", image.message);
		return 1;
	}

	lcd = map_framebuffer("fb-floor", &mode, &layout);
	if (lcd == NULL)
		return 1;
	width = image.width < mode.xres ? image.width : mode.xres;
	height = image.height < mode.yres ? image.height : mode.yres;
	for (;;) {
		for (y = 0; y < height; ++y) {
			const png_bytep pixel = rgb + (size_t)y * image.width * 3;
			uint16_t *row = (uint16_t *)(lcd + (size_t)y * layout.line_length);
			for (x = 0; x < width; ++x)
				row[x] = (uint16_t)((pixel[3 * x] >> 3) << 11 | (pixel[3 * x + 1] >> 2) << 5 |
						    pixel[3 * x + 2] >> 3);
		}
		sleep(1);
	}
}
