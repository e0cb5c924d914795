#include "imagemagick.h"

#include "formats.h"
#include "harness.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <lcms2.h>
#include <stdexcept>

namespace tools {
namespace {

// Debian's ImageMagick policy reads no picture wider or taller than this.
constexpr std::uint32_t kImageMagickMaxSide = 16384;

// The raster formats tools/prepare takes, by ImageMagick's name for them.
bool prepareTakes(const std::string &magick)
{
    const std::vector<std::string> &taken = rasterCoders();
    return std::find(taken.begin(), taken.end(), magick) != taken.end();
}

}  // namespace

const std::vector<std::string> &rasterCoders()
{
    // Each as ImageMagick names the format a read gives (PNM's reader names
    // what it found: PPM, PGM, PBM), BMP3 for an old BMP and BMP2 for an
    // OS/2 one, which the image library reads too.
    static const std::vector<std::string> coders{"PNG", "JPEG", "GIF", "BMP", "BMP3", "BMP2", "TIFF", "WEBP", "PNM",
                                                 "PPM", "PGM", "PBM",  "PAM", "PCX", "XPM",  "TGA",  "ICO", "CUR",
                                                 "XCF"};
    return coders;
}

void fenceImageMagick()
{
    std::string allowed;
    for (const std::string &coder : rasterCoders())
        allowed += (allowed.empty() ? "" : ",") + coder;
    // The last policy that matches a name decides: nothing, then the named
    // raster coders, for reading only.
    const std::string policy = "<policymap>"
                               "<policy domain=\"delegate\" rights=\"none\" pattern=\"*\"/>"
                               "<policy domain=\"coder\" rights=\"none\" pattern=\"*\"/>"
                               "<policy domain=\"coder\" rights=\"read\" pattern=\"{" +
                               allowed +
                               "}\"/>"
                               "<policy domain=\"path\" rights=\"none\" pattern=\"@*\"/>"
                               "</policymap>";
    MagickCore::ExceptionInfo *exception = MagickCore::AcquireExceptionInfo();
    const bool taken = MagickCore::SetMagickSecurityPolicy(policy.c_str(), exception) == MagickCore::MagickTrue;
    MagickCore::DestroyExceptionInfo(exception);
    if (!taken)
        throw std::runtime_error("ImageMagick refused the tools' security policy; nothing was read");
}

Magick::Image pingFirstFrame(const ForImageMagick &picture)
{
    const Magick::Blob blob(picture.bytes.data(), picture.bytes.size());
    Magick::Image header;
    header.quiet(true);
    header.subImage(0);
    header.subRange(1);
    header.magick(picture.coder);
    // A picture with no signature is a TGA only if it reads as one.
    if (!picture.format.empty()) {
        header.ping(blob);
        return header;
    }
    try {
        header.ping(blob);
        if (!header.magick().empty())
            return header;
    } catch (const Magick::Error &) {
    }
    return Magick::Image();
}


ForImageMagick forImageMagick(const std::filesystem::path &path, long max_pixels)
{
    ForImageMagick picture;
    picture.bytes = harness::readFile(path);
    picture.format = byItsSignature(picture.bytes);
    // Never a coder ImageMagick guesses from the content: TGA, the one raster
    // format without a signature, where none was found.
    picture.coder = picture.format.empty() ? "TGA" : picture.format;
    if (picture.format == "PNG")
        picture.bytes = pngWithoutItsText(picture.bytes);
    if (picture.format == "XPM")
        picture.bytes = xpmWithX11ColourNames(picture.bytes);
    if (picture.format == "XV" || picture.format == "ILBM") {
        picture.bytes = picture.format == "XV" ? xvThumbnailAsPpm(picture.bytes, path, max_pixels)
                                                : ilbmAsPpm(path, picture.bytes);
        picture.coder = picture.bytes.compare(0, 2, "P7") == 0 ? "PAM" : "PPM";
    } else if (picture.format == "PCX" && isMonochromePcx(picture.bytes)) {
        picture.bytes = monochromePcxAsPpm(path);
        picture.coder = "PPM";
    }
    return picture;
}

int turnUpright(Magick::Image &image, const std::string &bytes)
{
    if (const std::optional<int> exif = pngExifOrientation(bytes);
        exif && image.magick() == "PNG" && image.orientation() == Magick::UndefinedOrientation)
        image.orientation(static_cast<Magick::OrientationType>(*exif));
    const Magick::OrientationType orientation = image.orientation();
    if (orientation == Magick::UndefinedOrientation || orientation == Magick::TopLeftOrientation)
        return 0;
    image.autoOrient();
    return static_cast<int>(orientation);
}

std::optional<FrameOnItsScreen> placeOnItsLogicalScreen(Magick::Image &image)
{
    const Magick::Geometry page = image.page();
    if (image.magick() != "GIF" || page.width() == 0 || page.height() == 0)
        return std::nullopt;
    const FrameOnItsScreen where{static_cast<long>(page.xOff()), static_cast<long>(page.yOff()), page.width(),
                                 page.height()};
    if (where.x == 0 && where.y == 0 && where.screen_width == image.columns() && where.screen_height == image.rows())
        return std::nullopt;
    // From clear pixels, not a colour: the fence lets no pseudo coder run.
    const std::vector<std::uint8_t> clear(where.screen_width * where.screen_height * 4, 0);
    Magick::Image screen(where.screen_width, where.screen_height, "RGBA", Magick::CharPixel, clear.data());
    screen.magick("GIF");
    screen.composite(image, where.x, where.y, Magick::OverCompositeOp);
    screen.page(Magick::Geometry(where.screen_width, where.screen_height));
    image = screen;
    return where;
}

void limitImageMagickAsPrepareDoes()
{
    // The area too: past it the pixel cache would go to the disk, which it
    // may not, and the read would fail with memory to spare.
    Magick::ResourceLimits::memory(kPrepareImageMagickMemory);
    Magick::ResourceLimits::map(kPrepareImageMagickMemory);
    Magick::ResourceLimits::area(kPrepareImageMagickMemory);
    Magick::ResourceLimits::disk(0);
    // One thread, so that the processor-time budget is the clock's on an
    // idle machine, however many cores it has.
    Magick::ResourceLimits::thread(1);
}

namespace {

// Each layer at its offset, bottom first (as ImageMagick lists them), with
// its mode and its opacity, which ImageMagick reads but leaves out of the
// layer's alpha; a hidden layer comes with no mode, and is left out.
Magick::Image composedOnTheCanvas(std::vector<Magick::Image> layers, const std::vector<double> &top_first_opacities,
                                  std::uint32_t width, std::uint32_t height)
{
    if (top_first_opacities.size() == layers.size())
        for (std::size_t i = 0; i < layers.size(); ++i) {
            const double opacity = top_first_opacities[layers.size() - 1 - i];
            if (opacity == 1.0)
                continue;
            Magick::Image &layer = layers[i];
            std::vector<std::uint8_t> rgba(layer.columns() * layer.rows() * 4);
            layer.write(0, 0, layer.columns(), layer.rows(), "RGBA", Magick::CharPixel, rgba.data());
            for (std::size_t at = 3; at < rgba.size(); at += 4)
                rgba[at] = static_cast<std::uint8_t>(std::lround(rgba[at] * opacity));
            const Magick::Geometry page = layer.page();
            const Magick::CompositeOperator mode = layer.compose();
            layer.read(layer.columns(), layer.rows(), "RGBA", Magick::CharPixel, rgba.data());
            layer.page(page);
            layer.compose(mode);
        }
    // From clear pixels, not a colour: the fence lets no pseudo coder run.
    const std::vector<std::uint8_t> clear(static_cast<std::size_t>(width) * height * 4, 0);
    Magick::Image canvas(width, height, "RGBA", Magick::CharPixel, clear.data());
    for (const Magick::Image &layer : layers)
        canvas.composite(layer, layer.page().xOff(), layer.page().yOff(), layer.compose());
    canvas.magick("XCF");
    return canvas;
}

}  // namespace

Magick::Image readThePicture(const ForImageMagick &picture, std::string &damage)
{
    const Magick::Blob blob(picture.bytes.data(), picture.bytes.size());
    if (picture.format == "XCF") {
        std::vector<Magick::Image> layers;
        try {
            Magick::ReadOptions options;
            options.quiet(false);
            Magick::readImages(&layers, blob, options);
        } catch (const Magick::Warning &warning) {
            damage = decoderSays(warning.what());
        }
        const auto canvas = xcfCanvas(picture.bytes);
        if (layers.empty() || !canvas)
            return Magick::Image();
        if (static_cast<double>(canvas->first) * canvas->second > kPrepareMaxPixels)
            throw std::runtime_error(std::to_string(canvas->first) + "x" + std::to_string(canvas->second) +
                                     " is more than the tools read: at most " +
                                     std::to_string(kPrepareMaxPixels / 1000000) + " million pixels");
        return composedOnTheCanvas(layers, xcfLayerOpacities(picture.bytes), canvas->first, canvas->second);
    }
    // Not quiet: a warning is thrown, after the image holds what was read.
    Magick::Image image;
    image.magick(picture.coder);
    // The first frame only: a GIF of many thousands would otherwise be
    // decoded whole.
    image.subImage(0);
    image.subRange(1);
    try {
        image.read(blob);
    } catch (const Magick::Warning &warning) {
        damage = decoderSays(warning.what());
    }
    return image;
}

namespace {

// lcms2's sRGB profile, as bytes.
const std::string &srgbProfile()
{
    static const std::string bytes = [] {
        cmsHPROFILE srgb = cmsCreate_sRGBProfile();
        cmsUInt32Number size = 0;
        cmsSaveProfileToMem(srgb, nullptr, &size);
        std::string saved(size, '\0');
        cmsSaveProfileToMem(srgb, saved.data(), &size);
        cmsCloseProfile(srgb);
        return saved;
    }();
    return bytes;
}

// True when a profile leaves every colour where sRGB has it, within a step
// of 255, over a grid of colours: sRGB itself, by whatever name or maker.
bool isSrgbInEffect(const std::string &profile)
{
    cmsHPROFILE from = cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
    if (from == nullptr)
        return true;  // nothing a viewer could convert by either
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM transform = cmsColorSpaceSignature(cmsGetColorSpace(from)) == cmsSigRgbData
                                  ? cmsCreateTransform(from, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0)
                                  : nullptr;
    bool same = true;
    if (transform != nullptr) {
        std::vector<std::uint8_t> grid, converted;
        for (int r = 0; r < 256; r += 17)
            for (int g = 0; g < 256; g += 17)
                for (int b = 0; b < 256; b += 17)
                    grid.insert(grid.end(), {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                                             static_cast<std::uint8_t>(b)});
        converted.resize(grid.size());
        cmsDoTransform(transform, grid.data(), converted.data(), static_cast<cmsUInt32Number>(grid.size() / 3));
        for (std::size_t i = 0; i < grid.size() && same; ++i)
            same = std::abs(grid[i] - converted[i]) <= 1;
        cmsDeleteTransform(transform);
    }
    cmsCloseProfile(srgb);
    cmsCloseProfile(from);
    return same;
}

}  // namespace

bool toSrgbByItsProfile(Magick::Image &image)
{
    const Magick::Blob embedded = image.iccColorProfile();
    if (embedded.length() == 0 || image.colorSpace() == Magick::CMYKColorspace ||
        isSrgbInEffect(std::string(static_cast<const char *>(embedded.data()), embedded.length())))
        return false;
    image.profile("ICC", Magick::Blob(srgbProfile().data(), srgbProfile().size()));
    image.strip();
    return true;
}

void asSrgbSamples(Magick::Image &image)
{
    // Linear grey too: converting it to sRGB would apply the gamma that is
    // dealt with apart a second time.
    if (image.colorSpace() == Magick::RGBColorspace)
        image.colorspaceType(Magick::sRGBColorspace);
    else if (image.colorSpace() == MagickCore::LinearGRAYColorspace) {
        image.colorspaceType(Magick::GRAYColorspace);
        image.colorSpace(Magick::sRGBColorspace);
    } else if (image.colorSpace() != Magick::sRGBColorspace)
        image.colorSpace(Magick::sRGBColorspace);
}

PrepareRead readAsPrepareDoes(const std::filesystem::path &path)
{
    const auto size = std::filesystem::file_size(path);
    if (size == 0)
        throw std::runtime_error("cannot read " + path.string() + ": it is empty");
    if (size > kPrepareMaxInputBytes)
        throw std::runtime_error("cannot read " + path.string() + ": it is " + std::to_string(size >> 20) +
                                 " MB, more than prepare reads: at most " +
                                 std::to_string(kPrepareMaxInputBytes >> 20) + " MB");
    // From the bytes, not the name: the name cannot pick a coder or carry
    // ImageMagick's file name syntax ("png:...", "...[2]", "@...").
    PrepareRead read{forImageMagick(path, kPrepareMaxPixels), {}, {}};
    if (xcfVersion(read.picture.bytes) >= kFirstXcfVersionNotRead)
        throw std::runtime_error("cannot read " + path.string() + ": " + kXcfVersionNotRead);
    try {
        Magick::Image header = pingFirstFrame(read.picture);
        // A header beyond ImageMagick's limits pings as a picture of no size.
        if (header.columns() == 0 || header.rows() == 0)
            header = Magick::Image();
        // A header ImageMagick refuses says nothing more; its own limits
        // (Debian's policy) refuse more than 16384 pixels a side among others.
        if (header.magick().empty() && read.picture.format.empty())
            throw std::runtime_error("cannot read " + path.string() +
                                     ": its first bytes are those of no raster picture prepare takes (PNG, JPEG, "
                                     "GIF, BMP, TIFF, WebP, PNM, PCX, XPM, XCF, ICO, CUR), and it reads as no TGA");
        if (header.magick().empty()) {
            // A PNG's first chunk proves its size: past that limit, the size
            // alone is why.
            const std::vector<PngChunk> chunks = pngChunksBeforeThePixels(read.picture.bytes);
            if (!chunks.empty() && chunks.front().type == "IHDR" && chunks.front().data.size() == 13) {
                const auto bigEndian = [&](std::size_t at) {
                    std::uint32_t value = 0;
                    for (std::size_t i = 0; i < 4; ++i)
                        value = value << 8 | static_cast<unsigned char>(chunks.front().data[at + i]);
                    return value;
                };
                const std::uint32_t width = bigEndian(0), height = bigEndian(4);
                if (width > kImageMagickMaxSide || height > kImageMagickMaxSide)
                    throw std::runtime_error("cannot read " + path.string() + ": it is " + std::to_string(width) +
                                             "x" + std::to_string(height) + ", more than " +
                                             std::to_string(kImageMagickMaxSide) +
                                             " pixels a side: more than prepare reads");
            }
            throw std::runtime_error("cannot read " + path.string() +
                                     ": ImageMagick finds no picture it reads in it: it is not a picture, it is "
                                     "damaged, or it is more than " + std::to_string(kImageMagickMaxSide) +
                                     " pixels a side, more than prepare reads");
        }
        if (!prepareTakes(header.magick()))
            throw std::runtime_error("cannot read " + path.string() + ": it is " + header.magick() +
                                     ", and prepare takes raster pictures only (PNG, JPEG, GIF, BMP, TIFF, WebP, "
                                     "PNM, PCX, XPM, ...)");
        // An XCF's layers are composed on its canvas, which may be larger.
        const auto canvas = xcfCanvas(read.picture.bytes);
        const std::size_t width = canvas ? canvas->first : header.columns(),
                          height = canvas ? canvas->second : header.rows();
        const double pixels = static_cast<double>(width) * static_cast<double>(height);
        if (pixels > kPrepareMaxPixels)
            throw std::runtime_error("cannot read " + path.string() + ": " + std::to_string(width) + "x" +
                                     std::to_string(height) + " is more than prepare reads: at most " +
                                     std::to_string(kPrepareMaxPixels / 1000000) + " million pixels");
        if (header.magick() == "PNG" && pixels > kPrepareMaxPngPixels)
            throw std::runtime_error("cannot read " + path.string() + ": " + std::to_string(header.columns()) + "x" +
                                     std::to_string(header.rows()) + " is more than prepare reads of a PNG: at most " +
                                     std::to_string(kPrepareMaxPngPixels / 1000000) +
                                     " million pixels, which ImageMagick decodes within the " +
                                     std::to_string(kPrepareImageMagickMemory >> 20) + " MB prepare gives it");
        read.image = readThePicture(read.picture, read.damage);
    } catch (const Magick::Error &error) {
        throw std::runtime_error("cannot read " + path.string() + ": the decoder says: " + decoderSays(error.what()));
    }
    if (!read.image.isValid() || read.image.columns() == 0 || read.image.rows() == 0)
        throw std::runtime_error("cannot read " + path.string() + ": no picture in it");
    return read;
}

std::string decoderSays(const std::string &message)
{
    std::string said = message.substr(0, message.find(" @ "));
    if (const auto colon = said.find(": "); colon != std::string::npos && said.find(' ') > colon)
        said = said.substr(colon + 2);
    // A blob has no file name to quote.
    for (auto empty = said.find(" `'"); empty != std::string::npos; empty = said.find(" `'"))
        said.erase(empty, 3);
    std::replace(said.begin(), said.end(), '\n', ' ');
    return said;
}

}  // namespace tools
