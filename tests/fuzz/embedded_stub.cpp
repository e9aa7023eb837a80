// The fuzz targets carry no embedded files: the agent's text only matters to a real SSH run.
#include "support/embedded.h"

namespace lorvane::support {

const std::vector<EmbeddedFile>& embeddedFiles() {
  static const std::vector<EmbeddedFile> none;
  return none;
}

}  // namespace lorvane::support
