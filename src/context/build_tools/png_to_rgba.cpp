// Build tool: writes a PNG's pixels as raw RGBA (4 bytes per pixel, row by row, straight
// alpha), checking the expected size. Usage: png_to_rgba <in.png> <out.rgba> <width> <height>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

// Exits with 2 on wrong usage and with 1 on any other failure.
int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <in.png> <out.rgba> <width> <height>\n", argv[0]);
        return 2;
    }
    // atoi gives 0 for text that is not a number, so such a size fails the check below.
    const int want_w = std::atoi(argv[3]);
    const int want_h = std::atoi(argv[4]);
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(argv[1], &error);
    if (!pixbuf) {
        std::fprintf(stderr, "png_to_rgba: %s: %s\n", argv[1], error ? error->message : "?");
        if (error) g_error_free(error);
        return 1;
    }
    const int w = gdk_pixbuf_get_width(pixbuf);
    const int h = gdk_pixbuf_get_height(pixbuf);
    // Only 8-bit RGB at exactly the requested size is accepted, which leaves three channels, or
    // four with alpha.
    if (w != want_w || h != want_h || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
        gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB) {
        std::fprintf(stderr, "png_to_rgba: %s is %dx%d, expected %dx%d 8-bit RGB\n", argv[1], w, h,
                     want_w, want_h);
        g_object_unref(pixbuf);
        return 1;
    }
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    // Rows may be padded, so each row starts at y times the row stride, not at y times width times
    // channels.
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    std::string out;
    // A 256 by 256 image gives 262144 bytes.
    out.reserve(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        const guchar* row = pixels + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < w; ++x) {
            const guchar* p = row + static_cast<std::size_t>(x) * channels;
            out.push_back(static_cast<char>(p[0]));
            out.push_back(static_cast<char>(p[1]));
            out.push_back(static_cast<char>(p[2]));
            // Pixels without alpha get 0xff, fully opaque.
            out.push_back(static_cast<char>(alpha ? p[3] : 0xff));
        }
    }
    g_object_unref(pixbuf);
    std::ofstream f(argv[2], std::ios::binary | std::ios::trunc);
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
    // Closing flushes the data, so the check below also catches a failed final write.
    f.close();
    if (!f) {
        std::fprintf(stderr, "png_to_rgba: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
