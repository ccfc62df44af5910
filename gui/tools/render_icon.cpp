// Build step: renders the application icon from its SVG drawing to a square PNG.
//
// render_icon DRAWING.svg SIZE OUTPUT.png
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: render_icon DRAWING.svg SIZE OUTPUT.png\n");
        return 2;
    }
    // atoi gives 0 for text that doesn't begin with a number, so a word is refused by the check
    // below along with zero and negative sizes.
    const int size = std::atoi(argv[2]);
    if (size <= 0) {
        std::fprintf(stderr, "render_icon: bad size %s\n", argv[2]);
        return 2;
    }
    GError* error = nullptr;
    // Scales the drawing to fit a size by size box and keeps its proportions, so only a square
    // drawing fills both dimensions.
    GdkPixbuf* icon = gdk_pixbuf_new_from_file_at_size(argv[1], size, size, &error);
    if (icon == nullptr) {
        std::fprintf(stderr, "render_icon: %s: %s\n", argv[1], error->message);
        g_error_free(error);
        return 1;
    }
    const bool saved = gdk_pixbuf_save(icon, argv[3], "png", &error, nullptr);
    // Released before the result is looked at, so both ways out below have already let go of the
    // image.
    g_object_unref(icon);
    if (!saved) {
        std::fprintf(stderr, "render_icon: %s: %s\n", argv[3], error->message);
        g_error_free(error);
        return 1;
    }
    return 0;
}
