// Draws the small images of the skins into a folder at build time, so that
// no binary files live in the source tree. Usage: make_skin_images <folder>

#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

namespace {

// Splits 0xAARRGGBB into the 0 to 1 range cairo expects. 0x33FFFFFF becomes white with alpha 51 /
// 255 = 0.2, so what lies beneath shows through.
void SetColour(cairo_t* cr, unsigned argb) {
    cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0,
                          (argb & 0xFF) / 255.0, ((argb >> 24) & 0xFF) / 255.0);
}

// The surface starts fully transparent, so whatever `paint` leaves untouched stays see-through in
// the PNG.
bool Draw(const std::string& path, int w, int h, const std::function<void(cairo_t*)>& paint) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(surface);
    paint(cr);
    cairo_destroy(cr);
    const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    if (!ok)
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return ok;
}

// Only builds the path; the caller fills it. Four quarter circles run clockwise from the top right
// and cairo joins them with straight edges. The radius must not exceed half the shorter side.
void RoundRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

void Dot(cairo_t* cr, int size, unsigned argb) {
    SetColour(cr, argb);
    // The radius is one pixel short of the edge, leaving room for smooth borders: size 24 gives
    // centre 12 and radius 11.
    cairo_arc(cr, size / 2.0, size / 2.0, size / 2.0 - 1, 0, 2 * M_PI);
    cairo_fill(cr);
}

// A switch: a rounded track with its knob left (off) or right (on).
void Switch(cairo_t* cr, bool on) {
    SetColour(cr, on ? 0xFF3BA55CU : 0xFFB0B0B0U);
    // The track spans x 1 to 39 and y 4 to 20. Radius 8 is half its height, so its ends are half
    // circles centred at x 9 and 31, which is where the knob sits, 2 pixels inside the track.
    RoundRect(cr, 1, 4, 38, 16, 8);
    cairo_fill(cr);
    SetColour(cr, 0xFFFFFFFFU);
    cairo_arc(cr, on ? 31 : 9, 12, 6, 0, 2 * M_PI);
    cairo_fill(cr);
}

// A box seen from the front: a body, a screen and the vehicle connector.
void BoxPicture(cairo_t* cr) {
    SetColour(cr, 0xFFEDEDEDU);
    cairo_paint(cr);
    SetColour(cr, 0xFF505A64U);
    RoundRect(cr, 40, 20, 100, 100, 12);
    cairo_fill(cr);
    SetColour(cr, 0xFF8FD3F4U);
    RoundRect(cr, 55, 35, 70, 35, 4);
    cairo_fill(cr);
    SetColour(cr, 0xFFCC8B5CU);
    cairo_rectangle(cr, 70, 120, 40, 12);
    cairo_fill(cr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::string dir = std::string(argv[1]) + "/";
    bool ok = true;
    // Using &= and not && means a failed image does not keep the later ones from being drawn. The
    // exit code is 1 if one or more failed and 2 for wrong arguments.
    ok &= Draw(dir + "btn_1.png", 96, 28, [](cairo_t* cr) {
        SetColour(cr, 0x33FFFFFFU);
        RoundRect(cr, 0.5, 0.5, 95, 27, 5);
        cairo_fill(cr);
    });
    ok &= Draw(dir + "open.png", 40, 24, [](cairo_t* cr) { Switch(cr, true); });
    ok &= Draw(dir + "close.png", 40, 24, [](cairo_t* cr) { Switch(cr, false); });
    ok &= Draw(dir + "connected.png", 24, 24, [](cairo_t* cr) { Dot(cr, 24, 0xFF3BA55CU); });
    ok &= Draw(dir + "disconnected.png", 24, 24, [](cairo_t* cr) { Dot(cr, 24, 0xFFB0B0B0U); });
    ok &= Draw(dir + "update_dot.png", 16, 16, [](cairo_t* cr) { Dot(cr, 16, 0xFFD03030U); });
    ok &= Draw(dir + "Default.png", 180, 140, BoxPicture);
    return ok ? 0 : 1;
}
