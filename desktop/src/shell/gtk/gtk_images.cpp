// Images pages make for menus and status-bar icons: from RGBA pixels, from an
// encoded file's bytes or from a file path, decoded by GdkPixbuf.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include "shell/gtk/gtk_handles.h"
#include "shell/gtk/gtk_ops.h"

namespace tavrine::shell::gtk::ops {
namespace {

// Largest width or height accepted, both for raw RGBA and after decoding. At 4096 × 4096 the pixel
// buffer is 67,108,864 bytes.
constexpr int kMaxSide = 4096;

// Every element must be an integer in 0-255, checked as long long before the narrowing cast, so
// 256, -1 or 1.5 are refused. A missing or non-array argument gives the same error.
Result<std::vector<unsigned char>> byte_array(Call& c, const char* name) {
  auto it = c.args.find(name);
  if (it == c.args.end() || !it->is_array()) return bad_arg(c, name, "must be an array of bytes (0-255)");
  std::vector<unsigned char> out;
  out.reserve(it->size());
  for (const json& b : *it) {
    if (!b.is_number_integer() || b.get<long long>() < 0 || b.get<long long>() > 255)
      return bad_arg(c, name, "must be an array of bytes (0-255)");
    out.push_back(static_cast<unsigned char>(b.get<int>()));
  }
  return out;
}

// Stores the image in the calling window's resource table under the kind "image" and returns what
// add returns. It fails once the window is closed.
Result<json> keep(Call& c, Image image) {
  ResourceTable* table = resources_or_null(c.app, c.window);
  if (!table) return std::unexpected("window " + c.window.label() + " is closed");
  return table->add(std::make_shared<Image>(std::move(image)), "image");
}

// Does not take ownership of `decoded`; the caller or the loader still holds it.
// gdk_pixbuf_add_alpha returns a new pixbuf with an alpha channel, and with substitution off no
// colour becomes transparent.
Result<Image> from_pixbuf(GdkPixbuf* decoded, std::string_view what) {
  if (!decoded) return std::unexpected(std::string(what) + " is not an image GdkPixbuf can read");
  GObjectPtr<GdkPixbuf> rgba{gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0)};
  if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8)
    return std::unexpected(std::string(what) + " cannot be turned into 8-bit RGBA");
  Image image;
  image.width = gdk_pixbuf_get_width(rgba.get());
  image.height = gdk_pixbuf_get_height(rgba.get());
  if (image.width > kMaxSide || image.height > kMaxSide)
    return std::unexpected(std::string(what) + " is larger than " + std::to_string(kMaxSide) + " pixels a side");
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
  image.rgba.resize(static_cast<size_t>(image.width) * image.height * 4);
  // Copies row by row because the rowstride may pad each row. A 3-pixel-wide image needs 12 bytes
  // per row though its stride may be larger, and the result is packed tightly.
  for (int y = 0; y < image.height; ++y)
    std::memcpy(image.rgba.data() + static_cast<size_t>(y) * image.width * 4, pixels + static_cast<size_t>(y) * stride,
                static_cast<size_t>(image.width) * 4);
  return image;
}

}  // namespace

Result<std::shared_ptr<Image>> image_arg(Call& c, const char* name) {
  auto rid = resource_arg(c.args, name, c.name);
  if (!rid) return std::unexpected(rid.error());
  ResourceTable* table = resources_or_null(c.app, c.window);
  if (!table) return std::unexpected("window " + c.window.label() + " is closed");
  return table->get<Image>(*rid, "image");
}

GdkPixbuf* pixbuf_of(const Image& image) {
  // g_bytes_new copies the pixels and the pixbuf keeps its own reference to the bytes, so ours is
  // dropped here. The caller owns the returned pixbuf.
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* p = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4);
  g_bytes_unref(bytes);
  return p;
}

void add_image_ops(Table& t) {
  t["image.from_rgba"] = [](Call& c) -> Result<json> {
    auto w = int_arg(c, "width");
    if (!w) return std::unexpected(w.error());
    auto h = int_arg(c, "height");
    if (!h) return std::unexpected(h.error());
    // The range is checked before multiplying, so width * height * 4 stays within 67,108,864.
    if (*w < 1 || *h < 1 || *w > kMaxSide || *h > kMaxSide)
      return bad_arg(c, "width", "and height must be between 1 and " + std::to_string(kMaxSide));
    auto rgba = byte_array(c, "rgba");
    if (!rgba) return std::unexpected(rgba.error());
    // The buffer must match exactly: width 2 and height 3 need 24 bytes.
    if (rgba->size() != static_cast<size_t>(*w) * *h * 4)
      return bad_arg(c, "rgba", "must hold width * height * 4 bytes (" + std::to_string(*w * *h * 4) + "), not " +
                                    std::to_string(rgba->size()));
    return keep(c, Image{static_cast<int>(*w), static_cast<int>(*h), std::move(*rgba)});
  };
  t["image.from_bytes"] = [](Call& c) -> Result<json> {
    auto bytes = byte_array(c, "bytes");
    if (!bytes) return std::unexpected(bytes.error());
    GObjectPtr<GdkPixbufLoader> loader{gdk_pixbuf_loader_new()};
    GError* error = nullptr;
    // Close ends decoding, so incomplete data can fail here. The decoded pixbuf belongs to the
    // loader, and from_pixbuf copies its pixels before the loader is released at scope end.
    if (!gdk_pixbuf_loader_write(loader.get(), bytes->data(), bytes->size(), &error) ||
        !gdk_pixbuf_loader_close(loader.get(), &error)) {
      std::string why = error ? error->message : "unknown format";
      if (error) g_error_free(error);
      return std::unexpected("image.from_bytes: the bytes are not an image: " + why);
    }
    auto image = from_pixbuf(gdk_pixbuf_loader_get_pixbuf(loader.get()), "the bytes");
    if (!image) return std::unexpected(image.error());
    return keep(c, std::move(*image));
  };
  t["image.from_path"] = [](Call& c) -> Result<json> {
    auto path = string_arg(c, "path");
    if (!path) return std::unexpected(path.error());
    GError* error = nullptr;
    GObjectPtr<GdkPixbuf> decoded{gdk_pixbuf_new_from_file(path->c_str(), &error)};
    if (!decoded) {
      std::string why = error ? error->message : "unknown format";
      if (error) g_error_free(error);
      return std::unexpected("image.from_path: " + why);
    }
    auto image = from_pixbuf(decoded.get(), "the file");
    if (!image) return std::unexpected(image.error());
    return keep(c, std::move(*image));
  };
  t["image.rgba"] = [](Call& c) -> Result<json> {
    auto image = image_arg(c, "rid");
    if (!image) return std::unexpected(image.error());
    // Returned as a JSON array of numbers 0-255; the page script turns it back into a Uint8Array.
    return json((*image)->rgba);
  };
  t["image.size"] = [](Call& c) -> Result<json> {
    auto image = image_arg(c, "rid");
    if (!image) return std::unexpected(image.error());
    return json{{"width", (*image)->width}, {"height", (*image)->height}};
  };
}

}  // namespace tavrine::shell::gtk::ops
