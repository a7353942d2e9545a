// Serving a picture by its public name: the engine's outcome as a reply.
#include "http/image_handler.h"

#include "http/plain_reply.h"

namespace tessaly {

void GetImage(const Endpoints& e, ResponseWriter& w, Request& r) {
  const std::string& name = r.vars["imageName"];
  PictureOutcome outcome =
      e.pictures.servePicture(name, [&w](std::string_view bytes) { return w.write(bytes); });
  if (outcome == PictureOutcome::kNotFound) {
    plainReply(w, 404, "image " + name + " does not exist in server\n");
  }
}

}  // namespace tessaly
