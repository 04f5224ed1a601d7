// The trend-panel stand-in: panels are definition files "Panels\*.pnl" of the project, each with its
// pens (passports with a colour and a caption), a value scale and a time window ending now. A panel is
// drawn with cairo and saved as GIF, JPEG or BMP, chosen by the file's extension.
#include <cairo.h>
#include <fcntl.h>
#include <gif_lib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
// jpeglib.h needs FILE declared before it.
#include <jpeglib.h>
#include <fstream>
#include <memory>
#include <vector>

#include "history_source.h"
#include "servers/servers.h"
#include "standin_servers.h"

namespace standin {

namespace {

// SetPictureSize clamps each side into this range: 10 becomes 16 and 10000 becomes 8192.
constexpr int32_t kMinSide = 16, kMaxSide = 8192;
// Written to OpenPanel's result when no definition matched.
constexpr int32_t kNotCreated = -100;

// Colour channels run from 0 to 1, as cairo takes them; a pen without a valid "#RRGGBB" colour
// keeps this dark red.
struct TPen {
  std::string Pid, Caption;
  double R = 0.8, G = 0.1, B = 0.1;
};

// WindowDays is the time window in days, the unit the drawing's time axis uses; ParsePanel always
// sets it from the definition.
struct TPanel {
  std::string Title, Unit;
  double WindowDays = 1.0 / 24;
  double Min = 0, Max = 100;
  std::vector<TPen> Pens;
};

// The whole text must be one finite number: "12.5" gives 12.5, while "12x", "inf" or an empty text
// give the fallback.
double NumberOr(const std::string& text, double fallback) {
  if (text.empty()) return fallback;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  return (end && *end == '\0' && std::isfinite(v)) ? v : fallback;
}

void ParseColour(const std::string& text, TPen& pen) {
  unsigned rgb = 0;
  // Takes exactly "#" and six hex digits: "#FF8000" gives R 1.0, G 128/255 (about 0.50) and B 0.
  // Any other text leaves the pen as it was.
  if (text.size() == 7 && text[0] == '#' && std::sscanf(text.c_str() + 1, "%6x", &rgb) == 1) {
    pen.R = ((rgb >> 16) & 255) / 255.0;
    pen.G = ((rgb >> 8) & 255) / 255.0;
    pen.B = (rgb & 255) / 255.0;
  }
}

// Reads the panel from its definition's keys; a missing or unreadable value takes its default
// rather than failing the panel.
TPanel ParsePanel(const TDefinition& def) {
  TPanel p;
  p.Title = ValueOf(def, "Title");
  if (p.Title.empty()) p.Title = ValueOf(def, "Name");
  // Window is given in seconds, 3600 by default and at least 60, then turned into days: 7200 gives
  // 2/24 of a day, and 10 is raised to 60 seconds.
  p.WindowDays = std::max(60.0, NumberOr(ValueOf(def, "Window"), 3600)) / 86400.0;
  p.Unit = ValueOf(def, "Unit");
  p.Min = NumberOr(ValueOf(def, "Min"), 0);
  p.Max = NumberOr(ValueOf(def, "Max"), 100);
  // Keeps the scale non-empty for the divisions in Draw: Min 50 with Max 20 becomes Max 51.
  if (!(p.Max > p.Min)) p.Max = p.Min + 1;
  // Every key that SameTextAscii matches to "Pen" adds a pen, in the definition's order, repeats
  // included.
  for (const auto& [key, value] : def) {
    if (!SameTextAscii(key, "Pen")) continue;
    TPen pen;
    // A pen reads "pid|colour|caption": "1:2:3:4|#00FF00|Flow" gives that pid, green and "Flow".
    // Without a second bar the caption is the pid, and any further bars stay in the caption.
    const size_t a = value.find('|');
    const size_t b = a == std::string::npos ? std::string::npos : value.find('|', a + 1);
    pen.Pid = value.substr(0, a);
    // When there is no second bar, the length npos takes the rest of the text as the colour.
    if (a != std::string::npos) ParseColour(value.substr(a + 1, b == std::string::npos ? b : b - a - 1), pen);
    pen.Caption = b == std::string::npos ? pen.Pid : value.substr(b + 1);
    p.Pens.push_back(std::move(pen));
  }
  return p;
}

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

// Red, green and blue of pixel (x, y) of an image surface in cairo's native byte order.
struct TPixels {
  // cairo's RGB24 pixels are 32-bit words in native byte order, with red in bits 16 to 23, green
  // in 8 to 15 and blue in 0 to 7, so reading a whole word finds them on either byte order; the
  // stride may exceed width times 4.
  const unsigned char* data;
  int stride;
  void At(int x, int y, uint8_t& r, uint8_t& g, uint8_t& b) const {
    const uint32_t px = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
    r = static_cast<uint8_t>(px >> 16);
    g = static_cast<uint8_t>(px >> 8);
    b = static_cast<uint8_t>(px);
  }
};

// Writes an uncompressed 24-bit BMP: a 14-byte file header plus a 40-byte info header (54 bytes),
// then rows padded to a multiple of 4 bytes. Returns false if writing or flushing fails.
bool WriteBmp(const std::filesystem::path& path, const TPixels& px, int w, int h) {
  // Rounds up to a multiple of 4: width 5 needs 15 bytes and takes 16.
  const uint32_t row = (static_cast<uint32_t>(w) * 3 + 3) & ~3u;
  const uint32_t image = row * static_cast<uint32_t>(h);
  std::vector<uint8_t> out(54 + image, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  out[0] = 'B';
  out[1] = 'M';
  put32(2, 54 + image);
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<uint32_t>(w));
  put32(22, static_cast<uint32_t>(h));
  // One plane and 24 bits per pixel; the compression field stays 0 from the zero fill.
  out[26] = 1;
  out[28] = 24;
  put32(34, image);
  // 2835 pixels per metre, about 72 per inch, in both directions.
  put32(38, 2835);
  put32(42, 2835);
  for (int y = 0; y < h; ++y) {
    // A positive height means the rows run bottom-up, so picture row y goes to file row h - 1 - y.
    uint8_t* dst = out.data() + 54 + static_cast<size_t>(h - 1 - y) * row;
    // BMP stores blue, green, red, so red lands in the third byte.
    for (int x = 0; x < w; ++x) px.At(x, y, dst[x * 3 + 2], dst[x * 3 + 1], dst[x * 3]);
  }
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(f.flush());
}

// mgr must stay the first member: error_exit gets a pointer to it and casts that back to the whole
// struct to reach jump.
struct TJpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

bool WriteJpeg(const std::filesystem::path& path, const TPixels& px, int w, int h, int quality) {
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) return false;
  jpeg_compress_struct cinfo{};
  TJpegError err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  // libjpeg's standard handler ends the process on an error; this one jumps back to the setjmp
  // below, so the write fails with false instead.
  err.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<TJpegError*>(c->err)->jump, 1); };
  // Made before setjmp, so a jump back never skips the construction or destruction of a C++ object
  // in this frame.
  std::vector<uint8_t> line(static_cast<size_t>(w) * 3);
  // Zero on the first pass. After an error jumps back it is nonzero, the compressor is destroyed,
  // and the file is closed by its holder.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file.get());
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  // Quality is 1 to 100, from SetPictureQuality; TRUE keeps the quantisation tables within
  // baseline range.
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) px.At(x, y, line[x * 3], line[x * 3 + 1], line[x * 3 + 2]);
    JSAMPROW rows[1] = {line.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // The libjpeg destination writes through the FILE, and flushing here shows whether the last
  // bytes reached the file.
  return std::fflush(file.get()) == 0;
}

// A fixed palette: the 6x6x6 colour cube and 40 greys.
uint8_t PaletteIndex(uint8_t r, uint8_t g, uint8_t b) {
  // Exact greys go to the 40 grey entries that start at 216: 128 gives 216 + 4992/255 = 216 + 19 =
  // 235.
  if (r == g && g == b) return static_cast<uint8_t>(216 + r * 39 / 255);
  // Each channel is rounded to one of 6 levels, then used as a base-6 digit: (255, 128, 0) gives
  // levels 5, 3, 0 and index 5*36 + 3*6 + 0 = 198.
  auto level = [](uint8_t v) { return (v * 5 + 127) / 255; };
  return static_cast<uint8_t>(level(r) * 36 + level(g) * 6 + level(b));
}

bool WriteGif(const std::filesystem::path& path, const TPixels& px, int w, int h) {
  GifColorType colours[256];
  // Entries are laid out as PaletteIndex numbers them, each level times 51 so that level 5 is 255:
  // entry 198 is (255, 153, 0).
  for (int i = 0; i < 216; ++i)
    colours[i] = {static_cast<GifByteType>(i / 36 * 51), static_cast<GifByteType>(i / 6 % 6 * 51),
                  static_cast<GifByteType>(i % 6 * 51)};
  for (int i = 0; i < 40; ++i) {
    const auto v = static_cast<GifByteType>(i * 255 / 39);
    colours[216 + i] = {v, v, v};
  }
  int error = 0;
  // Opened here rather than by name: the library would create the file readable by its owner only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  GifFileType* gif = EGifOpenFileHandle(fd, &error);
  if (!gif) {
    ::close(fd);
    return false;
  }
  ColorMapObject* map = GifMakeMapObject(256, colours);
  // One 256-colour global map with 8 bits of colour resolution, and one full-size image without
  // its own map or interlacing.
  bool ok = map && EGifPutScreenDesc(gif, w, h, 8, 0, map) == GIF_OK &&
            EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr) == GIF_OK;
  std::vector<GifPixelType> line(static_cast<size_t>(w));
  // Stops at the first row giflib refuses; the file is still closed below.
  for (int y = 0; ok && y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t r, g, b;
      px.At(x, y, r, g, b);
      line[x] = PaletteIndex(r, g, b);
    }
    ok = EGifPutLine(gif, line.data(), w) == GIF_OK;
  }
  GifFreeMapObject(map);
  // The file is closed on every path that opened it, and a failed close fails the write too.
  return EGifCloseFile(gif, &error) == GIF_OK && ok;
}

// The picture's extension is what follows the first "." of its name, the name being what follows the
// longest existing folder of the path; that folder ends before any ".." segment. So an extension that
// names folders of its own, or climbs out of one, is seen whole and refused.
std::optional<std::pair<std::filesystem::path, std::string>> SplitTarget(const std::string& file_name) {
  // "out/a.b.gif", with out an existing folder, gives the name "a.b.gif" and the extension
  // "b.gif". "a/../b.png" stops at "..", which leaves the name "../b.png"; that holds a slash and
  // is refused.
  size_t name_start = 0;
  std::error_code ec;
  for (size_t i = 0, segment = 0; i < file_name.size(); ++i) {
    if (file_name[i] != '/' && file_name[i] != '\\') continue;
    // The segment is the text between the previous separator and this one.
    if (file_name.compare(segment, i - segment, "..") == 0) break;
    // Each prefix up to a separator is checked on disk; an error in the check counts as no folder.
    if (std::filesystem::is_directory(FsPathOf(file_name.substr(0, i + 1)), ec)) name_start = i + 1;
    segment = i + 1;
  }
  const std::string name = file_name.substr(name_start);
  const size_t dot = name.find('.');
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  // A path that ends in a separator leaves an empty name, which is also refused.
  if (name.empty() || name.find_first_of("/\\") != std::string::npos || ext.find("..") != std::string::npos)
    return std::nullopt;
  return std::make_pair(FsPathOf(file_name), ext);
}

// Keeps the project's Panels folder, the one opened panel and the picture settings;
// SavePanelToFile draws only the panel most recently opened by OpenPanel, under the same name.
class TTrendPanel final : public servers::IEPanel {
 public:
  // Only sets the folder, and always reports success, even for a folder that does not exist.
  servers::HRESULT Init(const std::string& AProjectName, servers::ComBool* result) override {
    folder_ = ProjectFolder(AProjectName) / "Panels";
    if (result) *result = servers::kComTrue;
    return servers::kOk;
  }
  servers::HRESULT OpenPanel(const std::string& APanelName, const std::string& AProjectName,
                             servers::ComBool* result) override {
    // An empty project name keeps the folder from Init or from the previous open.
    if (!AProjectName.empty()) folder_ = ProjectFolder(AProjectName) / "Panels";
    // The old panel is dropped first, so a failed open leaves nothing to save.
    panel_.reset();
    for (const auto& file : DefinitionFiles(folder_, "pnl")) {
      const auto def = ReadDefinition(file);
      // Takes the first definition whose Name equals the panel name exactly; files that cannot be
      // read are passed over.
      if (def && ValueOf(*def, "Name") == APanelName) {
        panel_ = ParsePanel(*def);
        name_ = APanelName;
        break;
      }
    }
    if (result) *result = panel_ ? servers::kComTrue : static_cast<servers::ComBool>(kNotCreated);
    return panel_ ? servers::kOk : servers::kFail;
  }
  servers::HRESULT SetPictureSize(int32_t width, int32_t height) override {
    width_ = std::clamp(width, kMinSide, kMaxSide);
    height_ = std::clamp(height, kMinSide, kMaxSide);
    return servers::kOk;
  }
  servers::HRESULT SetPictureQuality(int32_t quality, servers::ComBool* result) override {
    // Only JPEG uses this: 0 becomes 1 and 150 becomes 100.
    quality_ = std::clamp(quality, 1, 100);
    if (result) *result = servers::kComTrue;
    return servers::kOk;
  }
  servers::HRESULT SavePanelToFile(const std::string& PanelName, const std::string& FileName,
                                   servers::ComBool* result) override {
    const bool ok = Save(PanelName, FileName);
    if (result) *result = ok ? servers::kComTrue : servers::kComFalse;
    return ok ? servers::kOk : servers::kFail;
  }

 private:
  bool Save(const std::string& panel_name, const std::string& file_name) {
    // Fails unless a panel is open under this very name.
    if (!panel_ || panel_name != name_) return false;
    const auto target = SplitTarget(file_name);
    if (!target) return false;
    ReleaseFontCachesAtExit();
    // cairo reports a failed creation through the surface's status, not with a null pointer.
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width_, height_), &cairo_surface_destroy);
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return false;
    Draw(surface.get());
    // Finishes any pending drawing before the pixel data is read directly.
    cairo_surface_flush(surface.get());
    const TPixels px{cairo_image_surface_get_data(surface.get()),
                     cairo_image_surface_get_stride(surface.get())};
    const std::string& ext = target->second;
    // Matches the texts as substrings, in all lower or all upper case: "png.JPG" writes JPEG,
    // while "Jpg" or "png" writes GIF.
    auto has = [&](const char* a, const char* b) {
      return ext.find(a) != std::string::npos || ext.find(b) != std::string::npos;
    };
    const bool written = has("jpg", "JPG")   ? WriteJpeg(target->first, px, width_, height_, quality_)
                         : has("bmp", "BMP") ? WriteBmp(target->first, px, width_, height_)
                                             : WriteGif(target->first, px, width_, height_);
    // A picture belongs to the user who asked for it: the service's and its group's only, whatever the
    // process's umask.
    std::error_code ec;
    using std::filesystem::perms;
    // Replaces the mode with read-write for the owner and read for the group (0640); a failure
    // here fails the save even though the file stays written.
    if (written)
      std::filesystem::permissions(target->first, perms::owner_read | perms::owner_write | perms::group_read,
                                   ec);
    return written && !ec;
  }

  // Lays everything out from the font size, a twenty-fifth of the height kept within 6 to 48. For
  // 400 by 300 that is 12, which gives a plot from x 48 to 388 and y 24 to 270.
  void Draw(cairo_surface_t* surface) const {
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> holder(cairo_create(surface), &cairo_destroy);
    cairo_t* cr = holder.get();
    const double w = width_, h = height_;
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    const double font = std::clamp(h / 25.0, 6.0, 48.0);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, font);
    const double left = font * 4, right = w - font, top = font * 2, bottom = h - font * 2.5;
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_move_to(cr, left, font * 1.4);
    cairo_show_text(cr, panel_->Title.c_str());
    // Grid and scale.
    cairo_set_line_width(cr, 1);
    // Draws five lines at quarters of the plot, labelled from Max down to Min: a scale of 0 to 100
    // gives 100, 75, 50, 25, 0.
    for (int i = 0; i <= 4; ++i) {
      const double y = top + (bottom - top) * i / 4;
      cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
      cairo_move_to(cr, left, y);
      cairo_line_to(cr, right, y);
      cairo_stroke(cr);
      char label[32];
      std::snprintf(label, sizeof label, "%g", panel_->Max - (panel_->Max - panel_->Min) * i / 4);
      cairo_set_source_rgb(cr, 0, 0, 0);
      cairo_move_to(cr, 2, y + font / 3);
      cairo_show_text(cr, label);
    }
    // The scale's unit above its labels.
    cairo_move_to(cr, 2, top - font * 0.6);
    cairo_show_text(cr, panel_->Unit.c_str());
    cairo_rectangle(cr, left, top, right - left, bottom - top);
    cairo_stroke(cr);
    // The window's two ends under the time axis.
    const double to = NowLocal(), from = to - panel_->WindowDays;
    cairo_move_to(cr, left, bottom + font * 1.2);
    cairo_show_text(cr, DateTimeText(from).c_str());
    const std::string end = DateTimeText(to);
    cairo_text_extents_t end_ext;
    cairo_text_extents(cr, end.c_str(), &end_ext);
    // The end time is right-aligned by its measured width.
    cairo_move_to(cr, right - end_ext.x_advance, bottom + font * 1.2);
    cairo_show_text(cr, end.c_str());
    // Pens and their captions.
    double caption_x = left;
    for (const TPen& pen : panel_->Pens) {
      cairo_set_source_rgb(cr, pen.R, pen.G, pen.B);
      // A pen whose pid ParsePid refuses draws no line but still gets its caption.
      if (const auto pid = ParsePid(pen.Pid)) {
        bool first = true;
        for (const TSamplePoint& s : ReadHistory(*pid, from, to)) {
          // Time maps linearly across the plot: a sample at from lands on left, and one at to
          // lands on right.
          const double x = left + (right - left) * (s.Time - from) / (to - from);
          // Values outside the scale are drawn on its edge; with Min 0 and Max 100, a value of 25
          // sits a quarter of the height above bottom.
          const double v = std::clamp(s.Value, panel_->Min, panel_->Max);
          const double y = bottom - (bottom - top) * (v - panel_->Min) / (panel_->Max - panel_->Min);
          if (first)
            cairo_move_to(cr, x, y);
          else
            cairo_line_to(cr, x, y);
          first = false;
        }
        cairo_stroke(cr);
      }
      // Captions run along the bottom in pen order, each placed its predecessor's width plus one
      // font size after it, without wrapping.
      cairo_move_to(cr, caption_x, h - font * 0.3);
      cairo_show_text(cr, pen.Caption.c_str());
      cairo_text_extents_t ext;
      cairo_text_extents(cr, pen.Caption.c_str(), &ext);
      caption_x += ext.x_advance + font;
    }
  }

  std::filesystem::path folder_;
  std::optional<TPanel> panel_;
  std::string name_;
  // 400 by 300 pixels and JPEG quality 70 until the setters change them.
  int32_t width_ = 400, height_ = 300, quality_ = 70;
};

}  // namespace

void RegisterTrendPanelStandin() {
  // Each object the factory makes is a new panel with its own state.
  servers::RegisterTrendPanel([] { return std::make_unique<TTrendPanel>(); });
}

namespace {
// Runs the registration while the library is loaded; the comma expression gives the bool a value
// to hold.
const bool g_registered = (RegisterTrendPanelStandin(), true);
}  // namespace

}  // namespace standin
