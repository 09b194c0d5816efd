/*
 * Checks the PNG header by hand, lets libpng decode from memory into a plain buffer, widens the
 * pixels to RGBA and copies them into a block from the engine's allocator. One Decode object
 * carries the state through all of this: libpng gets it as its error, memory and read pointer, and
 * release frees what it holds whether or not the decode worked. The result is written as the last
 * step, once nothing more can fail. Registration with the engine runs once.
 */
#include "ghostty-vt/png_decoder.h"

#include <png.h>

#include <csetjmp>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace korvik::ghostty::kitty {

namespace {

// Everything the libpng part touches lives here, outside the frame that calls setjmp.
struct Decode {
  const std::uint8_t* data = nullptr;
  std::size_t len = 0;
  // Stays at or below len, so len - pos in read_from_memory cannot wrap.
  std::size_t pos = 0;
  std::size_t allocated = 0;  // what libpng holds through our allocator
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::uint8_t* buffer = nullptr;
  std::size_t buffer_len = 0;
  png_bytep* rows = nullptr;
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int color_type = 0;
  std::size_t row_bytes = 0;
};

// libpng's allocations, counted against the decoder's memory limit.
png_voidp counted_malloc(png_structp png, png_alloc_size_t size) {
  auto* d = static_cast<Decode*>(png_get_mem_ptr(png));
  // Testing size alone first keeps the sum from wrapping, since allocated is itself at most
  // kPngMaxBytes. On null libpng reports its own out-of-memory error.
  if (size > kPngMaxBytes || d->allocated + size > kPngMaxBytes) return nullptr;
  // The size is kept in front of the block so counted_free can take it off again. A header as
  // large as max_align_t keeps the pointer given to libpng fully aligned.
  auto* block = static_cast<std::size_t*>(std::malloc(size + sizeof(std::max_align_t)));
  if (!block) return nullptr;
  *block = size;
  d->allocated += size;
  return reinterpret_cast<std::uint8_t*>(block) + sizeof(std::max_align_t);
}

void counted_free(png_structp png, png_voidp ptr) {
  if (!ptr) return;
  auto* d = static_cast<Decode*>(png_get_mem_ptr(png));
  auto* block =
      reinterpret_cast<std::size_t*>(static_cast<std::uint8_t*>(ptr) - sizeof(std::max_align_t));
  d->allocated -= *block;
  std::free(block);
}

void read_from_memory(png_structp png, png_bytep out, png_size_t n) {
  auto* d = static_cast<Decode*>(png_get_io_ptr(png));
  // png_error does not return: it reaches on_error, which jumps back to run_libpng, so the copy
  // below runs with enough bytes left.
  if (n > d->len - d->pos) png_error(png, "truncated");
  std::memcpy(out, d->data + d->pos, n);
  d->pos += n;
}

void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_warning(png_structp, png_const_charp) {}

// Decodes one frame into d->buffer; false on any decoder error.
bool run_libpng(Decode* d) {
  d->png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning, d,
                                    counted_malloc, counted_free);
  if (!d->png) return false;
  d->info = png_create_info_struct(d->png);
  if (!d->info) return false;
  // The first call returns 0 and goes on; a libpng error later lands here again with 1. Whatever
  // must be freed is stored in *d rather than in locals, so the caller's release still finds it
  // after the jump.
  if (setjmp(png_jmpbuf(d->png))) return false;
  png_set_read_fn(d->png, d, read_from_memory);
  png_set_chunk_malloc_max(d->png, kPngMaxBytes);
  // Expands palette images to RGB, grey below 8 bits to 8 bits, and a transparency chunk to an
  // alpha channel. With 16-bit samples cut to 8, each channel is one byte, which to_rgba relies
  // on. These settings must come before png_read_update_info, which works out the row size and
  // colour type after conversion.
  png_set_expand(d->png);
  png_set_strip_16(d->png);
  png_read_info(d->png, d->info);
  png_set_interlace_handling(d->png);
  png_read_update_info(d->png, d->info);
  const png_uint_32 h = png_get_image_height(d->png, d->info);
  const std::size_t row_bytes = png_get_rowbytes(d->png, d->info);
  // Dividing the limit avoids an overflow in row_bytes * h: with 1000 rows a row may take at most
  // 10,000 bytes.
  if (h == 0 || row_bytes == 0 || row_bytes > kPngMaxBytes / h) return false;
  d->buffer_len = row_bytes * h;
  d->buffer = static_cast<std::uint8_t*>(std::calloc(d->buffer_len, 1));
  d->rows = static_cast<png_bytep*>(std::calloc(h, sizeof(png_bytep)));
  if (!d->buffer || !d->rows) std::abort();
  for (png_uint_32 y = 0; y < h; ++y)
    d->rows[y] = d->buffer + static_cast<std::size_t>(y) * row_bytes;
  png_read_image(d->png, d->rows);
  d->width = png_get_image_width(d->png, d->info);
  d->height = png_get_image_height(d->png, d->info);
  d->color_type = png_get_color_type(d->png, d->info);
  d->row_bytes = png_get_rowbytes(d->png, d->info);
  return true;
}

void release(Decode& d) {
  // Destroying the libpng structs calls counted_free, which reads this Decode, so it must still be
  // alive here.
  if (d.png) png_destroy_read_struct(&d.png, d.info ? &d.info : nullptr, nullptr);
  std::free(d.rows);
  std::free(d.buffer);
}

std::uint32_t big_endian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

// The decoded frame as RGBA, written into `out` (width * height * 4 bytes).
bool to_rgba(const Decode& d, std::uint8_t* out, std::size_t out_len) {
  const std::size_t n = d.row_bytes * d.height;
  const std::uint8_t* src = d.buffer;
  std::size_t channels = 0;
  switch (d.color_type) {
    case PNG_COLOR_TYPE_RGB_ALPHA:
      channels = 4;
      break;
    case PNG_COLOR_TYPE_GRAY:
      channels = 1;
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      channels = 2;
      break;
    case PNG_COLOR_TYPE_RGB:
      channels = 3;
      break;
    default:
      return false;
  }
  // Checks that the pixel count agrees with the output size: a 2 x 2 RGB image has n = 12, and 12
  // / 3 * 4 = 16 bytes of RGBA.
  if (n % channels != 0 || n / channels * 4 != out_len) return false;
  if (channels == 4) {
    std::memcpy(out, src, n);
    return true;
  }
  for (std::size_t i = 0, o = 0; i < n; i += channels, o += 4) {
    switch (channels) {
      case 1:
        out[o] = out[o + 1] = out[o + 2] = src[i];
        out[o + 3] = 255;
        break;
      case 2:
        out[o] = out[o + 1] = out[o + 2] = src[i];
        out[o + 3] = src[i + 1];
        break;
      default:
        out[o] = src[i];
        out[o + 1] = src[i + 1];
        out[o + 2] = src[i + 2];
        out[o + 3] = 255;
        break;
    }
  }
  return true;
}

}  // namespace

bool decode_png(void*, const GhosttyAllocator* alloc, const std::uint8_t* png, std::uint64_t len,
                KvtPngResult* result) noexcept {
  if (len < 12 || len > kPngMaxInput || !png || !result) return false;
  // The PNG signature, then the length (13) and type of the IHDR chunk. These 16 bytes put the
  // width at offset 16 and the height at 20, hence the 24 bytes needed.
  static constexpr std::uint8_t kHead[] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a,
                                           0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  if (len < 24 || std::memcmp(png, kHead, sizeof kHead) != 0) return false;
  const std::uint64_t w = big_endian32(png + 16);
  const std::uint64_t h = big_endian32(png + 20);
  // Both sides are 32-bit values held in 64 bits, so the product cannot wrap. 2000 x 1250 is
  // exactly the limit, and its RGBA size is exactly kPngMaxBytes.
  if (w == 0 || h == 0 || w * h > kPngMaxPixels) return false;

  Decode d;
  d.data = png;
  d.len = static_cast<std::size_t>(len);
  bool ok = run_libpng(&d);
  std::uint8_t* pixels = nullptr;
  std::size_t pixel_len = 0;
  if (ok) {
    const std::uint64_t need = std::uint64_t{d.width} * d.height * 4;
    ok = d.width != 0 && d.height != 0 && need <= kPngMaxBytes &&
         d.row_bytes * d.height <= d.buffer_len;
    pixel_len = static_cast<std::size_t>(need);
  }
  std::uint8_t* converted = nullptr;
  if (ok) {
    // Conversion goes to a temporary block so that engine memory is requested only after
    // everything else has succeeded; no failure path then has to give it back.
    converted = static_cast<std::uint8_t*>(std::malloc(pixel_len));
    if (!converted) std::abort();
    ok = to_rgba(d, converted, pixel_len);
  }
  if (ok) {
    pixels = static_cast<std::uint8_t*>(kvt_alloc(alloc, pixel_len));
    ok = pixels != nullptr;
  }
  if (ok) {
    std::memcpy(pixels, converted, pixel_len);
    result->width = d.width;
    result->height = d.height;
    result->data = pixels;
    result->len = pixel_len;
  }
  std::free(converted);
  release(d);
  return ok;
}

int install_png_decoder() {
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] {
    result = kvt_set_hook(KVT_HOOK_PNG_DECODE, reinterpret_cast<void*>(&decode_png), nullptr);
  });
  return result;
}

}  // namespace korvik::ghostty::kitty
