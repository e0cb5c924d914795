# shellcheck shell=bash
# Sourced by the tools that build the device's SDL and SDL_image: how each
# is configured, the same for the device (device/sdl-port, device/sdl-image)
# and for the fuzz build of them on this machine (fuzz/build), which adds
# its own --host and install folders.

# shellcheck disable=SC2034 # read by the scripts that source this
# What the device's SDL carries: its own video driver for the LCD (here the
# framebuffer one), the dummy driver, and the parts the program's calls need.
sdl_configure_options=(
  --enable-static --disable-shared --disable-rpath
  --enable-video --enable-video-fbcon --enable-video-dummy
  --disable-video-x11 --disable-dga --disable-video-dga --disable-video-directfb --disable-video-ps2gs
  --disable-video-ps3 --disable-video-ggi --disable-video-svga --disable-video-vgl --disable-video-wscons
  --disable-video-aalib --disable-video-caca --disable-video-qtopia --disable-video-picogui
  --disable-video-nanox --disable-video-opengl --disable-input-tslib
  --disable-audio --disable-cdrom --disable-joystick --disable-threads --disable-pthreads --disable-pth
  --disable-loadso --disable-sdl-dlopen
)

# shellcheck disable=SC2034
# The device's formats, each decoder linked in (never loaded at run time).
sdl_image_configure_options=(
  --enable-static --disable-shared --disable-sdltest
  --enable-bmp --enable-gif --enable-jpg --disable-jpg-shared --enable-lbm --enable-pcx
  --enable-png --disable-png-shared --enable-pnm --enable-tga --enable-xpm
  --disable-tif --disable-tif-shared --disable-webp --disable-webp-shared --disable-xcf --disable-xv
  --disable-imageio
)
