// Baseline JPEG encoding on libjpeg with every table and setting fixed here.
#include "adapters/jpeg_encoder.h"

#include <jerror.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "adapters/jpeg_library.h"

namespace tessaly {
namespace {

constexpr std::size_t kBufferSize = 4096;
constexpr int kQualityScale = 50;  // quality 75 in percent of the example tables
constexpr int kDqtMarker = 0xDB;

// ITU-T T.81 Table K.1, luminance, in natural (row by row) order.
constexpr unsigned kLuminanceQuant[DCTSIZE2] = {16, 11, 10, 16, 24,  40,  51,  61,   //
                                                12, 12, 14, 19, 26,  58,  60,  55,   //
                                                14, 13, 16, 24, 40,  57,  69,  56,   //
                                                14, 17, 22, 29, 51,  87,  80,  62,   //
                                                18, 22, 37, 56, 68,  109, 103, 77,   //
                                                24, 35, 55, 64, 81,  104, 113, 92,   //
                                                49, 64, 78, 87, 103, 121, 120, 101,  //
                                                72, 92, 95, 98, 112, 100, 103, 99};

// ITU-T T.81 Table K.2, chrominance, in natural order.
constexpr unsigned kChrominanceQuant[DCTSIZE2] = {17, 18, 24, 47, 99, 99, 99, 99,  //
                                                  18, 21, 26, 66, 99, 99, 99, 99,  //
                                                  24, 26, 56, 99, 99, 99, 99, 99,  //
                                                  47, 66, 99, 99, 99, 99, 99, 99,  //
                                                  99, 99, 99, 99, 99, 99, 99, 99,  //
                                                  99, 99, 99, 99, 99, 99, 99, 99,  //
                                                  99, 99, 99, 99, 99, 99, 99, 99,  //
                                                  99, 99, 99, 99, 99, 99, 99, 99};

// The natural index of each coefficient in zig-zag order, as DQT stores them.
constexpr int kZigZag[DCTSIZE2] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,   //
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,  //
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,  //
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// A Huffman table as DHT stores it: the number of codes of each length 1..16,
// then the symbols in code order.
struct HuffmanSpec {
  std::uint8_t bits[16];
  std::uint8_t values[162];
  int count;
};

// ITU-T T.81 Table K.3, luminance DC differences.
constexpr HuffmanSpec kDcLuminance = {
    {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 12};

// ITU-T T.81 Table K.4, chrominance DC differences.
constexpr HuffmanSpec kDcChrominance = {
    {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 12};

// ITU-T T.81 Table K.5, luminance AC coefficients.
constexpr HuffmanSpec kAcLuminance = {
    {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
    {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
     0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
     0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
     0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
     0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
     0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
     0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
     0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
     0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
     0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
     0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa},
    162};

// ITU-T T.81 Table K.6, chrominance AC coefficients.
constexpr HuffmanSpec kAcChrominance = {
    {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
    {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
     0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
     0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
     0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
     0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
     0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
     0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
     0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
     0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
     0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
     0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa},
    162};

// A libjpeg destination that passes each full buffer on to the sink.
struct SinkDestination {
  jpeg_destination_mgr pub;  // first: libjpeg's pointer to it is one to the whole
  const ByteSink* sink;
  bool refused;
  JOCTET buffer[kBufferSize];
};

SinkDestination& destinationOf(j_compress_ptr cinfo) {
  return *reinterpret_cast<SinkDestination*>(cinfo->dest);
}

// Ends the encoding through libjpeg's error path when the sink does not
// take the bytes; an exception must not cross libjpeg's C frames.
void deliver(j_compress_ptr cinfo, std::size_t length) {
  SinkDestination& dest = destinationOf(cinfo);
  bool taken = false;
  try {
    taken = (*dest.sink)(std::string_view(reinterpret_cast<const char*>(dest.buffer), length));
  } catch (...) {
  }
  if (!taken) {
    dest.refused = true;
    ERREXIT(cinfo, JERR_FILE_WRITE);
  }
}

void initDestination(j_compress_ptr cinfo) {
  SinkDestination& dest = destinationOf(cinfo);
  dest.pub.next_output_byte = dest.buffer;
  dest.pub.free_in_buffer = kBufferSize;
}

boolean emptyOutputBuffer(j_compress_ptr cinfo) {
  deliver(cinfo, kBufferSize);  // libjpeg's contract: the whole buffer, whatever the counters say
  initDestination(cinfo);
  return TRUE;
}

void termDestination(j_compress_ptr cinfo) {
  const std::size_t used = kBufferSize - destinationOf(cinfo).pub.free_in_buffer;
  if (used > 0) deliver(cinfo, used);
}

void installHuffmanTable(j_compress_ptr cinfo, JHUFF_TBL** slot, const HuffmanSpec& spec) {
  if (*slot == nullptr) *slot = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(cinfo));
  (*slot)->bits[0] = 0;
  std::memcpy(&(*slot)->bits[1], spec.bits, sizeof spec.bits);
  std::memset((*slot)->huffval, 0, sizeof(*slot)->huffval);
  std::memcpy((*slot)->huffval, spec.values, static_cast<std::size_t>(spec.count));
  (*slot)->sent_table = FALSE;
}

void setComponent(jpeg_component_info& component, int sampling, int table) {
  component.h_samp_factor = sampling;
  component.v_samp_factor = sampling;
  component.quant_tbl_no = table;
  component.dc_tbl_no = table;
  component.ac_tbl_no = table;
}

// libjpeg writes only the tables its components use; a grey picture would
// lose the chrominance table. Both go out here in one segment instead, and
// libjpeg is told they were sent.
void writeQuantTables(j_compress_ptr cinfo) {
  JOCTET segment[2 * (1 + DCTSIZE2)];
  JOCTET* p = segment;
  for (int table = 0; table < 2; ++table) {
    JQUANT_TBL* quant = cinfo->quant_tbl_ptrs[table];
    *p++ = static_cast<JOCTET>(table);  // 8-bit precision, table id
    for (int i = 0; i < DCTSIZE2; ++i) *p++ = static_cast<JOCTET>(quant->quantval[kZigZag[i]]);
    quant->sent_table = TRUE;
  }
  jpeg_write_marker(cinfo, kDqtMarker, segment, sizeof segment);
}

// What the libjpeg steps work on; holds nothing with a destructor.
struct EncodeJob {
  jpeg_compress_struct* cinfo;
  Picture::Kind kind;
  int width, height;
  SinkDestination* dest;
  JSAMPROW* rows;
  JDIMENSION count;
};

void startCompress(void* arg) {
  EncodeJob& job = *static_cast<EncodeJob*>(arg);
  jpeg_compress_struct* cinfo = job.cinfo;
  const bool grey = job.kind == Picture::Kind::kGray8;

  jpeg_create_compress(cinfo);
  job.dest->pub.init_destination = initDestination;
  job.dest->pub.empty_output_buffer = emptyOutputBuffer;
  job.dest->pub.term_destination = termDestination;
  cinfo->dest = &job.dest->pub;

  cinfo->image_width = static_cast<JDIMENSION>(job.width);
  cinfo->image_height = static_cast<JDIMENSION>(job.height);
  cinfo->input_components = grey ? 1 : 3;
  cinfo->in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(cinfo);
  jpeg_set_colorspace(cinfo, grey ? JCS_GRAYSCALE : JCS_YCbCr);
  cinfo->data_precision = 8;
  cinfo->write_JFIF_header = FALSE;
  cinfo->write_Adobe_marker = FALSE;
  cinfo->optimize_coding = FALSE;
  cinfo->arith_code = FALSE;
  cinfo->CCIR601_sampling = FALSE;
  cinfo->smoothing_factor = 0;
  cinfo->restart_interval = 0;
  cinfo->restart_in_rows = 0;
  cinfo->dct_method = JDCT_ISLOW;
  cinfo->num_scans = 0;  // one sequential scan of all components
  cinfo->scan_info = nullptr;
  jpeg_add_quant_table(cinfo, 0, kLuminanceQuant, kQualityScale, TRUE);
  jpeg_add_quant_table(cinfo, 1, kChrominanceQuant, kQualityScale, TRUE);
  installHuffmanTable(cinfo, &cinfo->dc_huff_tbl_ptrs[0], kDcLuminance);
  installHuffmanTable(cinfo, &cinfo->ac_huff_tbl_ptrs[0], kAcLuminance);
  installHuffmanTable(cinfo, &cinfo->dc_huff_tbl_ptrs[1], kDcChrominance);
  installHuffmanTable(cinfo, &cinfo->ac_huff_tbl_ptrs[1], kAcChrominance);
  if (grey) {
    setComponent(cinfo->comp_info[0], 1, 0);
  } else {
    setComponent(cinfo->comp_info[0], 2, 0);
    setComponent(cinfo->comp_info[1], 1, 1);
    setComponent(cinfo->comp_info[2], 1, 1);
  }

  jpeg_start_compress(cinfo, TRUE);
  writeQuantTables(cinfo);
}

// libjpeg buffers rows up to a whole MCU row itself, so the bytes do not
// depend on how many rows each call brings.
void writeScanlines(void* arg) {
  EncodeJob& job = *static_cast<EncodeJob*>(arg);
  jpeg_write_scanlines(job.cinfo, job.rows, job.count);
}

void finishCompress(void* arg) { jpeg_finish_compress(static_cast<EncodeJob*>(arg)->cinfo); }

Error checkSize(int width, int height, std::string& size) {
  size = std::to_string(width) + "x" + std::to_string(height);
  if (width <= 0 || height <= 0) {
    return Error::Of("jpeg: cannot encode an empty " + size + " picture");
  }
  if (width > kMaxJpegSide || height > kMaxJpegSide) {
    return Error::Of("jpeg: cannot encode a " + size + " picture: too large (more than " +
                     std::to_string(kMaxJpegSide) + " pixels wide or high)");
  }
  return Error();
}

}  // namespace

Error encodeJpeg(RowSource& rows, const ByteSink& sink) {
  const int width = rows.width(), height = rows.height();
  std::string size;
  if (Error err = checkSize(width, height, size)) return err;

  JpegErrorManager errors;
  JpegCompressPtr cinfo(new jpeg_compress_struct{});
  cinfo->err = jpegErrors(errors);
  SinkDestination dest{};
  dest.sink = &sink;
  JSAMPROW pointers[kMaxRowsPerRead];
  EncodeJob job{cinfo.get(), rows.kind(), width, height, &dest, pointers, 0};
  const auto failed = [&] {
    if (dest.refused) return Error::Of("jpeg: the receiver stopped taking the encoded data");
    return Error::Of(jpegErrorText(errors));
  };
  if (!runJpegStep(errors, startCompress, &job)) return failed();
  // libjpeg only reads the rows; its row type lacks the const.
  const std::size_t stride = static_cast<std::size_t>(width) * channelsOf(rows.kind());
  for (int y = 0; y < height;) {
    const int count = std::min(kMaxRowsPerRead, height - y);
    const std::uint8_t* block = nullptr;
    if (Error err = rows.nextRows(count, block)) return err;
    for (int i = 0; i < count; ++i) pointers[i] = const_cast<JSAMPLE*>(block + i * stride);
    job.count = static_cast<JDIMENSION>(count);
    if (!runJpegStep(errors, writeScanlines, &job)) return failed();
    y += count;
  }
  if (!runJpegStep(errors, finishCompress, &job)) return failed();
  return Error();
}

Error encodeJpeg(const Picture& picture, const ByteSink& sink) {
  std::string size;
  if (Error err = checkSize(picture.width, picture.height, size)) return err;
  const std::size_t expected =
      static_cast<std::size_t>(picture.width) * picture.height * channelsOf(picture.kind);
  if (picture.pixels.size() != expected) {
    return Error::Of("jpeg: a " + size + " picture needs " + std::to_string(expected) +
                     " bytes of pixels, not " + std::to_string(picture.pixels.size()));
  }
  PictureRows rows(picture);
  return encodeJpeg(rows, sink);
}

}  // namespace tessaly
