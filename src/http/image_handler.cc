// Serving a picture by its public name: the engine's outcome as a reply.
#include "http/image_handler.h"

#include "server/plain_reply.h"

namespace tessaly {

void GetImage(const Endpoints& e, ResponseWriter& w, Request& r) {
  const std::string& name = r.vars["imageName"];
  PictureBytes jpeg;
  // The picture is whole in memory before the first byte is sent, so a
  // slow reader holds no transcode slot.
  if (e.pictures.servePicture(name, jpeg) == PictureOutcome::kNotFound) {
    plainReply(w, 404, "image " + name + " does not exist in server\n");
    return;
  }
  // Sent from the encoding itself, which a cache may share with other
  // replies: a client that is slow to read holds no copy of its own.
  w.writeShared(jpeg);
}

}  // namespace tessaly
