// QR codes as SVG pictures: the segmentation, the encoding at level M and the drawing.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tessoray::plugins::api::qr {

enum class Mode { Numeric, Alphanumeric, Byte };

struct Segment {
  Mode mode;
  std::string bytes;
  bool operator==(const Segment&) const = default;
};

struct Split {
  std::vector<Segment> segments;
  int version = 0;  // the smallest at level M that holds them, 1..40
};

// The bytes cut into numeric, alphanumeric and byte segments so that they need the fewest
// bits, and the smallest version that holds them; an error when version 40 is too small.
// Kanji segments are never made: UTF-8 text would read back as other characters.
std::expected<Split, std::string> split(std::string_view bytes);

struct Picture {
  std::string svg;
  int modules = 0;  // across the code, quiet zone not counted
  int module_px = 0;
  int version = 0;
};

// The code of `bytes` at level M drawn as SVG, `size` pixels asked for (already clamped),
// colours in "#rrggbb".
std::expected<Picture, std::string> draw(std::string_view bytes, int size, std::string_view color,
                                         std::string_view background);

}  // namespace tessoray::plugins::api::qr
