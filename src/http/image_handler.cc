// Serving a picture by its public name.
#include "http/image_handler.h"

#include <semaphore>
#include <thread>

#include "adapters/image_operations.h"
#include "adapters/jpeg_encoder.h"
#include "app/config.h"
#include "app/error.h"
#include "app/file_io.h"
#include "app/log.h"
#include "captcha/store.h"
#include "http/plain_reply.h"

namespace tessaly {
namespace {

// Decoded bitmaps are the largest allocations of the process; bounding how
// many exist at once bounds its memory whatever the number of connections.
std::counting_semaphore<>& transcodeSlots() {
  static std::counting_semaphore<> slots(std::max(2u, std::thread::hardware_concurrency()));
  return slots;
}

class SlotGuard {
 public:
  SlotGuard() { transcodeSlots().acquire(); }
  ~SlotGuard() { transcodeSlots().release(); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
};

void notFound(ResponseWriter& w, const std::string& name) {
  plainReply(w, 404, "image " + name + " does not exist in server\n");
}

}  // namespace

std::string_view imageExtension(std::string_view real) {
  size_t dot = real.rfind('.');
  return dot == std::string_view::npos ? real : real.substr(dot + 1);
}

void GetImage(ResponseWriter& w, Request& r) {
  const std::string& name = r.vars["imageName"];
  ImgFakePath picture;
  check(findRecord(imgFakePathCollection, "fake", name, picture));

  std::string path = serverConfig.ImgsFolder + "/" + picture.Real;
  stdoutLine(path);

  SlotGuard slot;
  std::string data;
  if (Error err = readWholeFile(path, data)) {
    check(err);
    return notFound(w, name);
  }
  std::optional<DecodeResult> decoded = dataToImage(data, imageExtension(picture.Real));
  if (!decoded) {
    check(Error::Of("image " + path + ": no decoder for this extension"));
    return notFound(w, name);
  }
  if (decoded->error) return notFound(w, name);  // the decoder's text is already on stdout
  std::string().swap(data);  // the file is no longer needed while the reply streams

  const Picture& pic = decoded->picture;
  if (pic.width >= 65536 || pic.height >= 65536) {
    check(Error::Of("image " + path + ": too large to encode"));
    return notFound(w, name);
  }
  // What the encoder says afterwards is of no use: the reply is under way.
  (void)encodeJpeg(pic, [&w](std::string_view bytes) { return w.write(bytes); });
}

}  // namespace tessaly
