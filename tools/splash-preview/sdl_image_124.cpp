// What a device whose program is built on SDL_image 1.2.4 (with libpng 1.2)
// shows of a picture, where that library reads the picture otherwise than
// the one the device executables here carry. Each kind was measured on 1.2.4
// built from its source: the facts of the file that put it in a kind are
// read here from its bytes, so that no decoder here is taken for 1.2.4.

#include "preview.h"

#include "formats.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

namespace preview {

namespace {

using tools::big;
using tools::little;

// The field of SIZE bytes at AT, or nothing where the file is shorter.
std::optional<std::uint32_t> littleAt(const std::string &bytes, std::size_t at, int size)
{
    // Callers may pass an offset taken from the file itself, so each read is checked here, and a
    // field that runs even one byte past the end yields nothing.
    if (bytes.size() < at + static_cast<std::size_t>(size))
        return std::nullopt;
    return little(bytes, at, size);
}

// Works from the header fields alone until a 32-bit picture is reached, and only then scans
// pixels. The tests are ordered: the height's sign is settled first, so the later pixel count is
// made from a height that is not negative. Nothing returned means there is no difference to
// report. The flag in the result is true where the picture comes out as viewers show it.
std::optional<OnSdlImage124> bmpOn124(const std::string &bytes)
{
    const auto header = littleAt(bytes, 14, 4), height = littleAt(bytes, 22, 4), bits = littleAt(bytes, 28, 2),
               compression = littleAt(bytes, 30, 4), pixels_at = littleAt(bytes, 10, 4), width = littleAt(bytes, 18, 4);
    // A header under 40 bytes lays its fields out differently, so the values read above would mean
    // something else. This test must also precede the dereferences below.
    if (!header || !height || !bits || !compression || !pixels_at || !width || *header < 40)
        return std::nullopt;
    // The height is stored as a signed number but read as unsigned: 0xfffffff0 is -16, a picture
    // of 16 rows stored top row first.
    if (static_cast<std::int32_t>(*height) < 0)
        return OnSdlImage124{false, "not shown: 1.2.4 takes a top-down BMP's negative height for a huge picture and "
                                    "fails (\"Out of memory\"), so the screen stays black"};
    // With a 124-byte header the palette begins at byte 14 + 124 = 138, while 1.2.4 looks for it
    // at 14 + 40 = 54, still inside the header.
    if (*bits <= 8 && *header > 40)
        return OnSdlImage124{false, "shows in wrong colours: 1.2.4 reads a palette BMP's colours right after the "
                                    "first 40 bytes of its header, and this one's header is " +
                                        std::to_string(*header) + " bytes, so its pixels take wrong colours"};
    if (*bits != 32)
        return std::nullopt;
    // The fourth byte, or the alpha mask's bits where the header gives one.
    std::uint32_t alpha_mask = 0xff000000;
    // The alpha mask is the fourth of the masks that follow the first 40 bytes, at bytes 52 to 55
    // of the header, so only a header of 56 bytes or more holds it. A shorter one counts as having
    // no alpha.
    if (*compression == 3)  // BI_BITFIELDS
        alpha_mask = *header >= 56 ? littleAt(bytes, 14 + 52, 4).value_or(0) : 0;
    else if (*compression != 0)
        return std::nullopt;
    // A zero mask has no bits that could mark a pixel transparent, and it would leave both flags
    // below true whatever the pixels hold.
    if (alpha_mask == 0)
        return std::nullopt;
    bool all_clear = true, all_opaque = true;
    // Up to the end of the file, however large the header says it is.
    const std::size_t count = static_cast<std::size_t>(*width) * *height;
    // Rows of 32-bit pixels need no padding, so the pixels can be walked as one run, four bytes
    // apart, without regard to rows.
    for (std::size_t i = 0; i < count; ++i) {
        const auto pixel = littleAt(bytes, *pixels_at + 4 * i, 4);
        if (!pixel)
            break;
        all_clear = all_clear && (*pixel & alpha_mask) == 0;
        all_opaque = all_opaque && (*pixel & alpha_mask) == alpha_mask;
    }
    // Tested before all_clear because both flags are still true when no pixel could be read, and
    // such a file should get no remark.
    if (all_opaque)
        return std::nullopt;
    if (all_clear)
        return OnSdlImage124{true, "shows it opaque, as viewers do: 1.2.4 never reads a 32-bit BMP's fourth byte "
                                   "as alpha, and in this one it is 0 in every pixel"};
    return OnSdlImage124{false, "shows it opaque: 1.2.4 never reads a 32-bit BMP's fourth byte as alpha, so its "
                                "transparent pixels are drawn in full"};
}

// What a JPEG's first segment after its start is, as a maker would know it.
std::string jpegSegmentName(const std::string &bytes)
{
    // Relies on the caller having checked that the file has at least 12 bytes. The marker is byte
    // 3, the segment's length is bytes 4 and 5, and its content starts at byte 6.
    const auto marker = static_cast<std::uint8_t>(bytes[3]);
    const std::string id = bytes.substr(6, 8);
    if (marker == 0xfe)
        return "a comment";
    // Eight characters are enough to tell XMP's namespace from Exif, which uses the same APP1
    // marker. Both this test and the one for 0xee must come before the general APP range, which
    // would otherwise name them by number.
    if (marker == 0xe1 && id.rfind("http://n", 0) == 0)
        return "XMP";
    if (marker == 0xee)
        return "Adobe's (APP14)";
    if (marker >= 0xe0 && marker <= 0xef)
        return "APP" + std::to_string(marker - 0xe0);
    return "no header at all";
}

// Checks the first segment's identifier, then walks the segments to the frame header for the
// component count.
std::optional<OnSdlImage124> jpegOn124(const std::string &bytes)
{
    if (bytes.size() < 12 || static_cast<std::uint8_t>(bytes[2]) != 0xff)
        return std::nullopt;
    const std::string id = bytes.substr(6, 4);
    if (id != "JFIF" && id != "Exif")
        return OnSdlImage124{false, "not shown: 1.2.4 knows a JPEG only by a JFIF or Exif segment first, and this "
                                    "one's first is " +
                                        jpegSegmentName(bytes) + ", so the screen stays black"};
    // The frame header (SOF0 to SOF15, but DHT, JPG and DAC) says how many
    // components the picture has.
    for (std::size_t at = 2; at + 10 <= bytes.size() && static_cast<std::uint8_t>(bytes[at]) == 0xff;
         at += 2 + big(bytes, at + 2, 2)) {
        // A segment's length counts its own two bytes but not the marker, hence the step of 2 +
        // length: an APP0 of length 16 at byte 2 leads to byte 20.
        const auto marker = static_cast<std::uint8_t>(bytes[at + 1]);
        if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) {
            // Marker, length, precision, height and width take 2 + 2 + 1 + 2 + 2 bytes, which puts
            // the component count at offset 9. The loop's bound of at + 10 keeps it readable.
            if (static_cast<std::uint8_t>(bytes[at + 9]) == 4)
                return OnSdlImage124{false, "not shown: 1.2.4 fails on a CMYK JPEG (\"JPEG loading error\"), so the "
                                            "screen stays black"};
            break;
        }
        // Compressed data without segment lengths follows the start of scan, so the walk cannot go
        // on past it.
        if (marker == 0xda)
            break;
    }
    return std::nullopt;
}

// Gathers plane count, masking and display mode from the chunks before BODY, then matches them
// against the measured kinds.
std::optional<OnSdlImage124> ilbmOn124(const std::string &bytes)
{
    if (bytes.size() < 12)
        return std::nullopt;
    const std::string form = bytes.substr(8, 4);
    if (form == "PBM ")
        return OnSdlImage124{false, "shows in wrong colours: 1.2.4 draws a chunky ILBM (PBM) with a palette of 2 "
                                    "colours, so nearly every pixel takes a wrong one"};
    // Without a BMHD chunk the count stays -1, which matches none of the plane tests below.
    int planes = -1, masking = 0;
    std::uint32_t mode = 0;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        const std::uint64_t size = big(bytes, at + 4, 4);
        if (id == "BMHD" && at + 8 + 10 <= bytes.size()) {
            planes = static_cast<std::uint8_t>(bytes[at + 8 + 8]);
            masking = static_cast<std::uint8_t>(bytes[at + 8 + 9]);
        }
        if (id == "CAMG" && at + 12 <= bytes.size())
            mode = static_cast<std::uint32_t>(big(bytes, at + 8, 4));
        if (id == "BODY")
            break;
        // Chunks are padded to an even length that their size leaves out: a size of 5 moves on by
        // 8 + 5 + 1 = 14 bytes.
        at += 8 + size + (size & 1);
    }
    const bool ham = mode & 0x800, half_brite = mode & 0x80;
    if (planes == 24 && masking == 1)
        return OnSdlImage124{false, "shows it garbled: 1.2.4 counts a 24-plane ILBM's mask plane as a 25th plane "
                                    "of colour"};
    if (ham && planes == 6)
        return OnSdlImage124{false, "shows it in other colours than viewers: 1.2.4 reads a HAM6 ILBM, measured off "
                                    "netpbm's reading of it"};
    // Plane counts alone decide only when the HAM bit is clear, since that bit changes what the
    // planes mean.
    if (half_brite || (!ham && (planes == 3 || planes == 5 || planes == 6)))
        return OnSdlImage124{true, std::string("shows it the same: 1.2.4 reads ") +
                                       (half_brite ? "an Extra-Half-Brite ILBM"
                                                   : "an ILBM of " + std::to_string(planes) + " planes") +
                                       " as netpbm does"};
    if (!ham && (planes == 2 || planes == 7))
        return OnSdlImage124{false, "shows it in other colours than viewers: 1.2.4 reads an ILBM of " +
                                        std::to_string(planes) + " planes, measured off netpbm's reading of it"};
    return std::nullopt;
}

// How many rows of a PNG libpng decodes before its image data fails, and of
// how many; nothing for a file whose header fails or whose rows all decode.
struct RowsBeforeTheDamage {
    // Counted over all passes, so for an interlaced picture it can exceed the height and is not a
    // number of finished rows.
    std::uint32_t decoded = 0, height = 0;
    bool interlaced = false;
};

std::optional<RowsBeforeTheDamage> pngRowsBeforeTheDamage(const std::string &bytes)
{
    struct Source {
        const std::string *bytes;
        std::size_t at;
    } source{&bytes, 0};
    // With no error handler given, libpng's own one jumps back to the setjmp below. Warnings are
    // swallowed.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, [](png_structp, png_const_charp) {});
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return std::nullopt;
    }
    png_set_read_fn(png, &source, [](png_structp reading, png_bytep out, png_size_t length) {
        auto *from = static_cast<Source *>(png_get_io_ptr(reading));
        // The position never passes the size, so the subtraction cannot wrap. png_error does not
        // return, so the copy below runs only when all the bytes are there.
        if (from->bytes->size() - from->at < length)
            png_error(reading, "the file ends");
        std::memcpy(out, from->bytes->data() + from->at, length);
        from->at += length;
    });
    // Past the limits the image library here takes, the rows are not counted.
    png_set_user_limits(png, 16384, 16384);
    RowsBeforeTheDamage rows;
    // Declared before setjmp so that a jump out of libpng does not skip its destructor.
    std::vector<png_byte> row;
    // Volatile, because both are changed after setjmp and read after the jump back, when ordinary
    // locals may have lost their values.
    volatile bool header_read = false;
    volatile std::uint32_t decoded = 0;
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_read_info(png, info);
        rows.height = png_get_image_height(png, info);
        rows.interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
        // One pass for a plain picture, seven for an interlaced one. It must be set before
        // png_read_update_info, which settles the row size asked for next.
        const int passes = png_set_interlace_handling(png);
        png_read_update_info(png, info);
        row.resize(png_get_rowbytes(png, info));
        header_read = true;
        for (int pass = 0; pass < passes; ++pass)
            for (std::uint32_t y = 0; y < rows.height; ++y) {
                png_read_row(png, row.data(), nullptr);
                // Reached only when the row was read: damage in row 120, counting from 0, leaves
                // 120 here.
                decoded = decoded + 1;
            }
        // Every row decoded. Chunks after the image data are not read, so damage there goes
        // unreported.
        png_destroy_read_struct(&png, &info, nullptr);
        return std::nullopt;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    if (!header_read)
        return std::nullopt;
    rows.decoded = decoded;
    return rows;
}

std::optional<OnSdlImage124> pngOn124(const std::string &bytes)
{
    // Without its text, which libpng would inflate whatever it holds.
    const std::optional<RowsBeforeTheDamage> rows = pngRowsBeforeTheDamage(tools::pngWithoutItsText(bytes));
    // With no row decoded there is no partial picture to describe.
    if (!rows || rows->decoded == 0)
        return std::nullopt;
    // Interlaced rows are counted once per pass: damage at row 10 of the third pass in a picture
    // of 100 rows gives 210, so no count is shown.
    if (rows->interlaced)
        return OnSdlImage124{false, "shows part of it: 1.2.4 keeps what libpng decoded of this interlaced PNG "
                                    "before the damage in its image data"};
    return OnSdlImage124{false, "shows its top " + std::to_string(rows->decoded) + " of " +
                                    std::to_string(rows->height) +
                                    " rows: 1.2.4 keeps the rows libpng decoded before the damage in its image data"};
}

std::optional<OnSdlImage124> pcxOn124(const std::string &bytes)
{
    // Byte 1 is the version and byte 2 the encoding, where 0 means uncompressed. The size test
    // asks for the full 128-byte header.
    if (bytes.size() >= 128 && bytes[1] == 5 && bytes[2] == 0)
        return OnSdlImage124{false, "not shown: 1.2.4 knows a PCX only by its run-length encoding, and this one is "
                                    "uncompressed, so the screen stays black"};
    return std::nullopt;
}

}  // namespace

// The format name must match exactly. Any other name gives nothing, the same answer as a picture
// with no known difference.
std::optional<OnSdlImage124> onSdlImage124(const std::string &format, const std::string &bytes)
{
    if (format == "BMP")
        return bmpOn124(bytes);
    if (format == "JPEG")
        return jpegOn124(bytes);
    if (format == "ILBM")
        return ilbmOn124(bytes);
    if (format == "PNG")
        return pngOn124(bytes);
    if (format == "PCX")
        return pcxOn124(bytes);
    return std::nullopt;
}

}  // namespace preview
