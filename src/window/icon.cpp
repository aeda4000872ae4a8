/*
 * Draws a 64 by 64 pixel picture in memory with cairo, has it encoded as PNG into a string, and
 * stores that string as a file. The folder is made first, so a failure there ends the work before
 * any drawing. Each failure comes back as an error, and the shell then goes on with a named icon.
 */
#include "window/icon.hpp"

#include <cairo.h>
#include <glib.h>

#include <cmath>
#include <filesystem>

#include "base/files.hpp"
#include "base/format.hpp"

namespace tessaline::window {
namespace {

constexpr int kIconSize = 64;

// Cairo joins the end of one arc to the start of the next with a straight line, so the four
// corners, clockwise from the top right, also draw the sides. The new sub-path keeps a line from
// starting at an earlier point.
void roundedSquare(cairo_t* cr, double x, double y, double size, double radius) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + size - radius, y + radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, x + size - radius, y + size - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, x + radius, y + size - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// A green tile holding four smaller tiles, one of them open: shared pieces
// of one surface.
void drawIcon(cairo_t* cr) {
    roundedSquare(cr, 2, 2, kIconSize - 4, 12);
    cairo_set_source_rgb(cr, 0.11, 0.45, 0.34);
    cairo_fill(cr);
    // Centres the two by two grid: (64 - 40 - 4) / 2 = 10, so the tiles start at 10 and 34 and the
    // last ends at 54, again 10 from the edge.
    const double tile = 20, gap = 4, origin = (kIconSize - 2 * tile - gap) / 2;
    for (int row = 0; row < 2; ++row) {
        for (int col = 0; col < 2; ++col) {
            roundedSquare(cr, origin + col * (tile + gap), origin + row * (tile + gap), tile, 4);
            if (row == 1 && col == 1) {
                cairo_set_source_rgba(cr, 1, 1, 1, 0.45);
            } else {
                cairo_set_source_rgb(cr, 0.95, 0.97, 0.96);
            }
            cairo_fill(cr);
        }
    }
}

cairo_status_t appendBytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

base::Result<std::string> writeProgramIcon(const std::string& dir) {
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
        return base::fail(base::Error(base::format("cannot create the icon folder %q", dir)));
    }
    // A surface that cannot be created is still an object cairo accepts, so that failure shows up
    // in the status of the PNG write.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kIconSize, kIconSize);
    cairo_t* cr = cairo_create(surface);
    drawIcon(cr);
    cairo_destroy(cr);
    std::string png;
    const cairo_status_t status = cairo_surface_write_to_png_stream(surface, appendBytes, &png);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        return base::fail(base::Error(base::format("cannot draw the icon: %s", cairo_status_to_string(status))));
    }
    const std::string path = (std::filesystem::absolute(dir) / "tessaline.png").string();
    if (auto err = base::writeFileAtomic(path, png, 0644)) return base::fail(err);
    return path;
}

}  // namespace tessaline::window
