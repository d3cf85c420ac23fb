/*
 * Turns encoded pictures into 8-bit R, G, B, A rows, top row first, with alpha not premultiplied.
 * A format string picks the decoder, and pictures held in memory are first written to an anonymous
 * file so that they take the same path. Decoders check the picture's dimensions against the shared
 * limits before making room for its pixels, most of them through allocate, which also counts the
 * library's working memory. Failures come back as error values; the PNG and JPEG libraries report
 * theirs by a callback that must not return, so those two decoders leave it with longjmp.
 */
#include "platform/media_impl.h"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <stb_image.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace tessary::media {

using platform::RgbaImage;

namespace {

// Ties the handle to its scope, so each early return in a decoder closes the file.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

Result<FilePtr> open_file(const fs::path& path) {
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) return error(std::strerror(errno));
  return f;
}

// Serves both ends of the range, as a picture with a zero side is refused by the same check as one
// that is too big.
Error too_large(std::uint64_t w, std::uint64_t h) {
  return error("the image is too large or empty (" + std::to_string(w) + " x " + std::to_string(h) + " pixels)");
}

// Allocates the picture only after its size has been checked, together with the working memory the decoder
// will use besides it.
Result<std::unique_ptr<RgbaImage>> allocate(std::uint64_t w, std::uint64_t h, std::uint64_t working = 0) {
  // The order matters: the subtraction is unsigned and is reached only once the picture's own size
  // has been allowed. What is left of the bound after the pixels must cover the working memory.
  if (!platform::rgba_size_allowed(w, h) || working > platform::MAX_DECODE_BYTES - w * h * 4) return too_large(w, h);
  auto img = std::make_unique<RgbaImage>();
  img->width = static_cast<std::uint32_t>(w);
  img->height = static_cast<std::uint32_t>(h);
  // Zero bytes are transparent black, which the GIF and animated WebP decoders rely on for the
  // parts that their frame does not cover.
  img->rgba.assign(static_cast<std::size_t>(w * h * 4), 0);
  return img;
}

// Divides each colour by its alpha, rounding to the nearest value. With alpha 128 a stored 64
// becomes (64 * 255 + 64) / 128 = 128. A colour larger than its alpha would pass 255, as 200 at
// alpha 100 gives 510, so the result is capped.
void unpremultiply(RgbaImage& img) {
  for (std::size_t i = 0; i + 3 < img.rgba.size(); i += 4) {
    const unsigned a = img.rgba[i + 3];
    // Alpha 0 would divide by zero and has no colour to recover; at 255 the division would change
    // nothing.
    if (a == 0 || a == 255) continue;
    for (int c = 0; c < 3; ++c)
      img.rgba[i + c] = static_cast<std::uint8_t>(std::min(255u, (img.rgba[i + c] * 255u + a / 2) / a));
  }
}

// ---- PNG ----

struct PngFailure {
  // libpng's error callback gets a pointer to this struct, so the jump target and the text both
  // have to outlive the reader.
  std::jmp_buf jump;
  char message[256] = {0};
};

Result<RgbaImage> decode_png(const fs::path& path) {
  auto file = open_file(path);
  if (!file) return Error{file.error()};
  PngFailure failure;
  png_structp png = png_create_read_struct(
      PNG_LIBPNG_VER_STRING, &failure,
      [](png_structp p, png_const_charp msg) {
        // libpng requires that an error handler does not return. The text is copied first, because
        // msg may not be valid any more after the jump.
        auto* f = static_cast<PngFailure*>(png_get_error_ptr(p));
        std::snprintf(f->message, sizeof f->message, "%s", msg);
        std::longjmp(f->jump, 1);
      },
      [](png_structp, png_const_charp) {});
  if (png == nullptr) return error("out of memory");
  png_infop info = png_create_info_struct(png);
  // What changes after setjmp lives behind a pointer that does not: a longjmp leaves it intact.
  struct Decoded {
    std::unique_ptr<RgbaImage> img;
    std::vector<png_bytep> rows;
  };
  const auto out = std::make_unique<Decoded>();
  // From here on an error inside libpng lands in this branch, which frees both structs. If the
  // info struct could not be made, setjmp is not reached, the message is still empty and the
  // fallback text is used.
  if (info == nullptr || setjmp(failure.jump)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return error(failure.message[0] ? failure.message : "invalid PNG file");
  }
  png_init_io(png, file->get());
  png_read_info(png, info);
  // On a 64-bit machine a 1000 x 800 picture counts 800 * 8 + 1000 * 16 = 22,400 bytes of working
  // memory on top of its 3,200,000 bytes of pixels.
  const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  // Besides the picture: the row pointers and the reader's row buffers (at most 8 bytes a pixel each).
  auto allocated = allocate(w, h, std::uint64_t{h} * sizeof(png_bytep) + std::uint64_t{w} * 16);
  if (!allocated) {
    png_destroy_read_struct(&png, &info, nullptr);
    return Error{allocated.error()};
  }
  out->img = std::move(*allocated);
  RgbaImage* img = out->img.get();
  // The transformations below bring each colour type to four 8-bit channels: palettes and small
  // grey depths are expanded, a tRNS chunk becomes alpha, 16-bit samples are scaled down and grey
  // is spread over three channels. They must be requested before png_read_update_info, which works
  // out the resulting row layout.
  const int type = png_get_color_type(png, info);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  png_set_scale_16(png);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  // Adds an opaque fourth byte to rows that have no alpha; rows that already have an alpha channel
  // keep theirs.
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The row pointers are spaced w * 4 bytes apart, so a longer row would be written past its
  // place. png_error does not return: it jumps back to the setjmp branch above, which cleans up.
  if (png_get_rowbytes(png, info) != static_cast<std::size_t>(w) * 4) png_error(png, "unsupported PNG layout");
  out->rows.resize(h);
  // png_read_image needs the whole table at once, because an interlaced file visits the same rows
  // in several passes.
  for (png_uint_32 y = 0; y < h; ++y) out->rows[y] = img->rgba.data() + static_cast<std::size_t>(y) * w * 4;
  png_read_image(png, out->rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  return std::move(*img);
}

// ---- JPEG ----

struct JpegFailure {
  // Must stay the first member: the library knows only the jpeg_error_mgr, and error_exit casts
  // that pointer back to the whole struct.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {0};
};

Result<RgbaImage> decode_jpeg(const fs::path& path) {
  auto file = open_file(path);
  if (!file) return Error{file.error()};
  jpeg_decompress_struct cinfo{};
  JpegFailure failure;
  cinfo.err = jpeg_std_error(&failure.mgr);
  // The library's default handler ends the process. This one keeps the formatted text and jumps
  // back into decode_jpeg.
  failure.mgr.error_exit = [](j_common_ptr c) {
    auto* f = reinterpret_cast<JpegFailure*>(c->err);
    (*c->err->format_message)(c, f->message);
    std::longjmp(f->jump, 1);
  };
  // Warnings would otherwise be printed to stderr.
  failure.mgr.output_message = [](j_common_ptr) {};
  const auto holder = std::make_unique<std::unique_ptr<RgbaImage>>();  // survives a longjmp intact
  // Set before the decompressor is created, so errors in creation land here too. cinfo was zeroed
  // above, which lets the destroy call cope with an object that was never fully set up.
  if (setjmp(failure.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return error(failure.message);
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, file->get());
  jpeg_read_header(&cinfo, TRUE);
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  // The library turns YCCK into CMYK but not CMYK into RGB, so such files are converted by hand
  // below. Both output formats take four bytes a pixel, so the same buffer and stride fit either.
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  auto allocated = allocate(cinfo.image_width, cinfo.image_height);
  if (!allocated) {
    jpeg_destroy_decompress(&cinfo);
    return Error{allocated.error()};
  }
  *holder = std::move(*allocated);
  RgbaImage* img = holder->get();
  // A progressive file keeps every coefficient of the image (up to 6 bytes a pixel): the library refuses
  // working memory beyond what is left of the bound instead of allocating it.
  cinfo.mem->max_memory_to_use = static_cast<long>(platform::MAX_DECODE_BYTES - img->rgba.size());
  jpeg_start_decompress(&cinfo);
  const std::size_t stride = static_cast<std::size_t>(img->width) * 4;
  // jpeg_read_scanlines advances output_scanline, so the row's address has to be taken before the
  // call.
  while (cinfo.output_scanline < cinfo.output_height) {
    std::uint8_t* row = img->rgba.data() + cinfo.output_scanline * stride;
    JSAMPROW rows[1] = {row};
    jpeg_read_scanlines(&cinfo, rows, 1);
    if (cmyk) {
      // Adobe writes CMYK inverted; white is 255 in every channel.
      for (std::size_t x = 0; x < img->width; ++x) {
        std::uint8_t* p = row + x * 4;
        // K is kept aside because its byte becomes the alpha. With inverted values the conversion
        // is a plain product: C = 200 and K = 128 give a red of 200 * 128 / 255 = 100.
        const unsigned k = p[3];
        p[0] = static_cast<std::uint8_t>(p[0] * k / 255);
        p[1] = static_cast<std::uint8_t>(p[1] * k / 255);
        p[2] = static_cast<std::uint8_t>(p[2] * k / 255);
        p[3] = 255;
      }
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return std::move(*img);
}

// ---- WebP ----

constexpr std::uintmax_t MAX_COMPRESSED_BYTES = std::uintmax_t{256} << 20;

// Reads the whole file into memory, with the size limit checked before the buffer is made. A file
// that shrinks between the size query and the read gives "read error"; an empty one gives an empty
// buffer, which the WebP parser then refuses.
Result<std::vector<std::uint8_t>> read_bounded(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return error(ec.message());
  if (size > MAX_COMPRESSED_BYTES) return error("the file is too large");
  auto file = open_file(path);
  if (!file) return Error{file.error()};
  std::vector<std::uint8_t> data(size);
  if (size > 0 && std::fread(data.data(), 1, size, file->get()) != size) return error("read error");
  return data;
}

// What decoding one WebP bitstream of this size may allocate besides its output: a lossless one keeps a whole
// ARGB copy, a lossy one with alpha an alpha plane.
std::uint64_t webp_working_bytes(const WebPBitstreamFeatures& f) {
  const std::uint64_t pixels = std::uint64_t(std::max(f.width, 0)) * std::uint64_t(std::max(f.height, 0));
  // Format 1 is the lossy bitstream. Any other value is charged the larger lossless estimate, so
  // an unknown one is never underestimated.
  if (f.format == 1) return f.has_alpha ? pixels : 0;
  return pixels * 5;  // lossless, or not known
}

// The compressed data stays in memory during decoding, so its size is counted as working memory in
// both branches below.
Result<RgbaImage> decode_webp(const fs::path& path) {
  auto data = read_bounded(path);
  if (!data) return Error{data.error()};
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(data->data(), data->size(), &features) != VP8_STATUS_OK) return error("invalid WebP file");
  if (!features.has_animation) {
    auto img = allocate(features.width, features.height, data->size() + webp_working_bytes(features));
    if (!img) return Error{img.error()};
    RgbaImage& out = **img;
    if (WebPDecodeRGBAInto(data->data(), data->size(), out.rgba.data(), out.rgba.size(),
                           static_cast<int>(out.width) * 4) == nullptr)
      return error("invalid WebP image data");
    return std::move(out);
  }
  // The first frame of an animation, decoded straight into the one canvas: the library's animation decoder
  // would keep two more canvases of its own.
  const WebPData webp{data->data(), data->size()};
  std::unique_ptr<WebPDemuxer, decltype(&WebPDemuxDelete)> demux(WebPDemux(&webp), WebPDemuxDelete);
  if (!demux) return error("invalid animated WebP file");
  const std::uint32_t canvas_w = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
  const std::uint32_t canvas_h = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
  WebPIterator frame{};
  // Frame numbers start at 1; 0 would ask for the last frame.
  if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) return error("invalid animated WebP frame");
  std::unique_ptr<WebPIterator, decltype(&WebPDemuxReleaseIterator)> held(&frame, WebPDemuxReleaseIterator);
  WebPBitstreamFeatures frame_features{};
  // The frame must lie wholly inside the canvas, since the decoder below writes at its offset with
  // the canvas's stride. The sums are made in 64 bits so that they cannot wrap: an offset of 90
  // with a width of 20 is refused on a canvas of 100.
  if (WebPGetFeatures(frame.fragment.bytes, frame.fragment.size, &frame_features) != VP8_STATUS_OK ||
      frame.x_offset < 0 || frame.y_offset < 0 || std::uint64_t(frame.x_offset) + frame.width > canvas_w ||
      std::uint64_t(frame.y_offset) + frame.height > canvas_h)
    return error("invalid animated WebP frame");
  auto img = allocate(canvas_w, canvas_h, data->size() + webp_working_bytes(frame_features));
  if (!img) return Error{img.error()};
  RgbaImage& out = **img;
  // The canvas starts transparent black, as the animation decoder's does for its first frame.
  const std::size_t offset = (std::size_t(frame.y_offset) * out.width + std::size_t(frame.x_offset)) * 4;
  if (WebPDecodeRGBAInto(frame.fragment.bytes, frame.fragment.size, out.rgba.data() + offset, out.rgba.size() - offset,
                         static_cast<int>(out.width) * 4) == nullptr)
    return error("invalid animated WebP frame");
  return std::move(out);
}

// ---- GIF ----

Result<RgbaImage> decode_gif(const fs::path& path) {
  // Walks the records in file order and returns at the first image, placed at its offset on a
  // canvas of the full screen size. A graphics control extension comes before the image it belongs
  // to, so the transparent index is known by the time the pixels are read.
  int err = 0;
  std::unique_ptr<GifFileType, void (*)(GifFileType*)> gif(DGifOpenFileName(path.c_str(), &err), [](GifFileType* g) {
    int e = 0;
    DGifCloseFile(g, &e);
  });
  if (!gif) return error(GifErrorString(err) ? GifErrorString(err) : "invalid GIF file");
  auto fail = [&]() { return error(GifErrorString(gif->Error) ? GifErrorString(gif->Error) : "invalid GIF file"); };
  auto img = allocate(gif->SWidth, gif->SHeight);
  if (!img) return Error{img.error()};
  RgbaImage& out = **img;
  // No colour index is negative, so -1 matches no pixel when the file names no transparent colour.
  int transparent = -1;
  GifRecordType record;
  do {
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return fail();
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return fail();
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr) {
        GraphicsControlBlock gcb{};
        // The first byte of an extension block is its length and the data follows it, hence ext[0]
        // and ext + 1.
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // All sub-blocks have to be read, also those of extensions that are of no interest, or the
      // next record would be looked for in the middle of this one.
      while (ext != nullptr)
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return fail();
    } else if (record == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return fail();
      const GifImageDesc& d = gif->Image;
      // A frame's own colour table takes precedence over the one shared by the whole file.
      const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
      if (map == nullptr) return error("GIF image without a colour table");
      // put_row writes without further checks, so this test is what keeps its rows inside the
      // canvas.
      if (d.Left < 0 || d.Top < 0 || d.Width <= 0 || d.Height <= 0 ||
          static_cast<std::uint64_t>(d.Left) + d.Width > out.width ||
          static_cast<std::uint64_t>(d.Top) + d.Height > out.height)
        return error("GIF frame outside the image");
      std::vector<GifPixelType> line(d.Width);
      // Copies the decoded line to row y of the frame. An index beyond the colour table is left
      // transparent too, as there is no colour to read for it.
      auto put_row = [&](int y) {
        std::uint8_t* row = out.rgba.data() + (static_cast<std::size_t>(d.Top + y) * out.width + d.Left) * 4;
        for (int x = 0; x < d.Width; ++x) {
          const int index = line[x];
          if (index == transparent || index >= map->ColorCount) continue;  // stays transparent
          row[x * 4] = map->Colors[index].Red;
          row[x * 4 + 1] = map->Colors[index].Green;
          row[x * 4 + 2] = map->Colors[index].Blue;
          row[x * 4 + 3] = 255;
        }
      };
      if (d.Interlace) {
        // Interlaced lines arrive in four passes. With a height of 10 the order is 0, 8, then 4,
        // then 2, 6, then 1, 3, 5, 7, 9.
        static constexpr int offsets[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
          for (int y = offsets[pass]; y < d.Height; y += steps[pass]) {
            if (DGifGetLine(gif.get(), line.data(), d.Width) == GIF_ERROR) return fail();
            put_row(y);
          }
      } else {
        for (int y = 0; y < d.Height; ++y) {
          if (DGifGetLine(gif.get(), line.data(), d.Width) == GIF_ERROR) return fail();
          put_row(y);
        }
      }
      return std::move(out);  // the first frame
    }
  } while (record != TERMINATE_RECORD_TYPE);
  return error("GIF file without an image");
}

// ---- TIFF ----

thread_local std::string tiff_message;

Result<RgbaImage> decode_tiff(const fs::path& path) {
  // A static's initialiser runs once, even when several threads arrive together, so the global
  // handlers are set a single time.
  static const bool handlers_set = [] {
    TIFFSetErrorHandler([](const char* module, const char* fmt, va_list ap) {
      char buf[512];
      std::vsnprintf(buf, sizeof buf, fmt, ap);
      tiff_message = buf;
    });
    TIFFSetWarningHandler(nullptr);
    return true;
  }();
  (void)handlers_set;
  // Text left by an earlier decode on this thread would otherwise be reported as the cause of this
  // one's failure.
  tiff_message.clear();
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(path.c_str(), "r"), TIFFClose);
  auto fail = [](const char* fallback) { return error(tiff_message.empty() ? fallback : tiff_message); };
  if (!tif) return fail("invalid TIFF file");
  std::uint32_t w = 0, h = 0;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h))
    return fail("TIFF file without dimensions");
  // The reader decodes a strip or tile at a time (one per plane when the planes are stored apart), after
  // reading its compressed bytes.
  std::uint16_t planar = PLANARCONFIG_CONTIG, samples = 1;
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  const std::uint64_t unit = TIFFIsTiled(tif.get()) ? TIFFTileSize64(tif.get()) : TIFFStripSize64(tif.get());
  std::error_code ec;
  const std::uint64_t file_size = fs::file_size(path, ec);
  const std::uint64_t planes = planar == PLANARCONFIG_SEPARATE ? samples : 1;
  // Bounding both factors first keeps unit * planes from overflowing in the call below.
  if (unit > platform::MAX_DECODE_BYTES || planes > 16) return too_large(w, h);
  auto img = allocate(w, h, unit * planes + (ec ? 0 : file_size));
  if (!img) return Error{img.error()};
  RgbaImage& out = **img;
  char emsg[1024] = {0};
  if (!TIFFRGBAImageOK(tif.get(), emsg)) return error(emsg);
  // The RGBA interface writes packed ABGR words, which on a little-endian machine are R, G, B, A bytes.
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
  // The image is asked for with its top left corner first, because this interface by default puts
  // the bottom row first.
  if (!TIFFReadRGBAImageOriented(tif.get(), w, h, reinterpret_cast<std::uint32_t*>(out.rgba.data()),
                                 ORIENTATION_TOPLEFT, 0))
    return fail("invalid TIFF image data");
  std::uint16_t extra = 0;
  std::uint16_t* kinds = nullptr;
  // The RGBA interface hands alpha images back premultiplied, whichever way the file stored them.
  if (TIFFGetField(tif.get(), TIFFTAG_EXTRASAMPLES, &extra, &kinds) && extra > 0 &&
      (kinds[0] == EXTRASAMPLE_ASSOCALPHA || kinds[0] == EXTRASAMPLE_UNASSALPHA))
    unpremultiply(out);
  return std::move(out);
}

// ---- BMP ----

Result<RgbaImage> decode_bmp(const fs::path& path) {
  // The reader below recognises every format it knows by content; only a real BMP may pass.
  {
    auto file = open_file(path);
    if (!file) return Error{file.error()};
    char magic[2] = {0, 0};
    if (std::fread(magic, 1, 2, file->get()) != 2 || magic[0] != 'B' || magic[1] != 'M') return error("not a BMP file");
  }
  // Reads only the header, so the size can be judged before the reader allocates anything for the
  // pixels. At 8 bytes a pixel for the two copies, a 1000 x 1000 picture counts as 8,000,000
  // bytes.
  int w = 0, h = 0, n = 0;
  if (!stbi_info(path.c_str(), &w, &h, &n)) return error(stbi_failure_reason() ? stbi_failure_reason() : "invalid BMP");
  // The reader's own picture is copied into ours: twice the picture at once.
  if (!platform::rgba_size_allowed(w, h) || std::uint64_t(w) * std::uint64_t(h) * 8 > platform::MAX_DECODE_BYTES)
    return too_large(w, h);
  // The 4 asks for RGBA whatever the file holds; n still receives the file's own channel count.
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(stbi_load(path.c_str(), &w, &h, &n, 4), stbi_image_free);
  if (!pixels) return error(stbi_failure_reason() ? stbi_failure_reason() : "invalid BMP");
  RgbaImage out{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), {}};
  out.rgba.assign(pixels.get(), pixels.get() + static_cast<std::size_t>(w) * h * 4);
  return out;
}

}  // namespace

// The match is exact: lower case and no dot. The content plays no part in the choice, so a file
// under the wrong format fails inside that format's decoder.
Result<RgbaImage> decode_image_as(const fs::path& path, std::string_view format) {
  if (format == "png") return decode_png(path);
  if (format == "jpg" || format == "jpeg") return decode_jpeg(path);
  if (format == "webp") return decode_webp(path);
  if (format == "gif") return decode_gif(path);
  if (format == "tif" || format == "tiff") return decode_tiff(path);
  if (format == "bmp") return decode_bmp(path);
  return error("the image format " + std::string(format) + " is not supported");
}

Result<RgbaImage> decode_image_bytes(std::string_view format, std::span<const std::uint8_t> bytes) {
  if (bytes.size() > MAX_COMPRESSED_BYTES) return error("the image is too large");
  // The decoders read files: the bytes become an anonymous one, named through /proc.
  const int fd = ::memfd_create("tessary-image", MFD_CLOEXEC);
  if (fd < 0) return error(std::strerror(errno));
  // Opening this name gives a new file position at the start, so the descriptor needs no rewind
  // after the writes. The descriptor must stay open until decoding ends, because the name exists
  // only as long as it does.
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the bytes, so the loop goes on from where it stopped. With no
    // bytes at all it is skipped and the decoder is given an empty file.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      // A write of zero bytes sets no errno, so EIO stands in for it. The value is saved before
      // close, which could overwrite it.
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      return error(std::strerror(e));
    }
    done += static_cast<std::size_t>(n);
  }
  auto decoded = decode_image_as(name, format);
  ::close(fd);
  return decoded;
}

}  // namespace tessary::media
