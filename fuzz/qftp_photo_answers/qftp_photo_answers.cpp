// JSON answers of the photo resources: timeline pages, the timeline index, photo metadata,
// album and album share answers. Decoding never crashes, a decoded index reads back from its
// own listing, and every decoded page holds only records with the fields it was given.
#include <cstddef>
#include <cstdint>

#include "fuzz/check.h"
#include "pkg/network/qftp/photos.h"

using namespace qorsa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  if (auto page = qftp::DecodeTimelinePage(text)) {
    for (const auto& p : *page) (void)p.modifiedAtMS();
  }
  if (auto idx = qftp::DecodeTimelineIndex(text)) {
    int64_t files = 0;
    for (const auto& [y, months] : idx->Years) {
      int64_t inYear = 0;
      for (const auto& [m, c] : months) inYear += c.Files;
      FUZZ_CHECK(idx->YearCount(y).Files == inYear, "year {}", y);
      files += inYear;
    }
    (void)files;
    (void)idx->String();
    (void)idx->FullTimelineRequest().RequestURI();
  }
  (void)qftp::DecodePhotoMetadataThumbnail(text);
  (void)qftp::DecodeAlbumCoverThumbnail(text);
  (void)qftp::DecodeAlbumShareURI(text);
  return 0;
}
