// An image file turned into JPEG row by row, without a whole bitmap where the file allows it.
#ifndef TESSALY_ADAPTERS_TRANSCODE_H_
#define TESSALY_ADAPTERS_TRANSCODE_H_

#include <functional>
#include <memory>
#include <string_view>

#include "adapters/jpeg_encoder.h"
#include "adapters/picture.h"
#include "base/error.h"

namespace tessaly {

struct TranscodeResult {
  enum class Status {
    kDone,         // the JPEG went to the sink
    kNoDecoder,    // no decoder applies to the extension; nothing was decoded
    kUndecodable,  // the decoder's error: "jpeg: ..." or "png: ..."
    kUnencodable,  // the encoder's error (too wide or high, the sink stopped)
  };
  Status status = Status::kDone;
  Error error;
};

// Decodes `data` by `extension` as dataToImage chooses and encodes it with
// encodeJpeg into `sink`, handing the decoder's rows straight to the
// encoder: the bytes are those of encodeJpeg on dataToImage's picture. A
// decoder error may come after part of the JPEG went to the sink (a file
// damaged near its end); a sink that must not see a failed picture buffers.
//
// A `filter` stands between the decoder's rows and the encoder: it is given
// the decoded rows and returns the source the encoder reads instead. The
// decoded rows it leaves unread are read after the encoding, so that the
// end of the file is checked as on a plain transcode.
//
// With `maxSide` above 0 the picture is scaled to fit it as imageRows does.
using RowFilter = std::function<std::unique_ptr<RowSource>(RowSource& decoded)>;
TranscodeResult transcodeToJpeg(std::string_view data, std::string_view extension,
                                const ByteSink& sink, const RowFilter& filter = {},
                                int maxSide = 0);

}  // namespace tessaly

#endif  // TESSALY_ADAPTERS_TRANSCODE_H_
