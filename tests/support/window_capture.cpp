/*
 * Captures a process's window from the X display as PNG bytes: XWindowOf finds the window by its
 * pid and title, XGetImage reads its pixels, each is copied into a cairo RGB24 surface, and cairo
 * writes the PNG into a string.
 */
#include "support/window_capture.hpp"

#include <cstdint>
#include <memory>
#include <stdexcept>

#include <cairo.h>

#include "support/x_windows.hpp"

namespace homvale::testing {

std::string window_png(pid_t pid) {
    XWindowOf x;
    if (!x.dpy) throw std::runtime_error("capture: no display");
    const Window w = x.find(pid);
    if (!w) throw std::runtime_error("capture: the program's window is not on the display");
    XWindowAttributes a{};
    if (!XGetWindowAttributes(x.dpy, w, &a) || a.map_state != IsViewable)
        throw std::runtime_error("capture: the program's window is not shown");
    auto destroy = [](XImage* i) { XDestroyImage(i); };
    std::unique_ptr<XImage, decltype(destroy)> image(
        XGetImage(x.dpy, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap),
        destroy);
    if (!image) throw std::runtime_error("capture: the window could not be read");
    // The copy below masks each XGetPixel value with 0xffffff and stores it as is, which only
    // matches cairo's RGB24 word when the display uses these masks.
    if (image->red_mask != 0xff0000 || image->green_mask != 0xff00 || image->blue_mask != 0xff)
        throw std::runtime_error("capture: the display's pixels are not 8-bit RGB");

    std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> surface(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, a.width, a.height), cairo_surface_destroy);
    // Flush before writing the memory directly and mark_dirty after, as cairo requires for direct
    // writes; rows are addressed by stride, which can exceed width times four.
    cairo_surface_flush(surface.get());
    unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    for (int y = 0; y < a.height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int px = 0; px < a.width; ++px) row[px] = static_cast<std::uint32_t>(XGetPixel(image.get(), px, y)) & 0xffffff;
    }
    cairo_surface_mark_dirty(surface.get());

    std::string png;
    // Captureless, so it converts to the plain function pointer cairo's stream writer takes;
    // returning success lets the write go on.
    auto append = [](void* out, const unsigned char* bytes, unsigned int n) {
        static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(bytes), n);
        return CAIRO_STATUS_SUCCESS;
    };
    if (cairo_surface_write_to_png_stream(surface.get(), append, &png) != CAIRO_STATUS_SUCCESS)
        throw std::runtime_error("capture: the PNG could not be written");
    return png;
}

}  // namespace homvale::testing
