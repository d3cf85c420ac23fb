#pragma once
// The web UI's static files: where they live and how a request for one is answered.

#include <filesystem>

#include "server/http_types.h"

namespace tessary::server {

// TESSARY_WEBROOT when set to non-empty valid UTF-8 (taken as is, not checked), else the first folder near the
// executable that holds an index.html, else "../dist" (relative to the working directory).
std::filesystem::path resolve_web_root();
// The same with the executable's folder given (empty: unknown), so the search can be tried on any tree.
std::filesystem::path resolve_web_root(const std::filesystem::path& executable_folder);

// Serves the files under one root folder. Paths that leave the root, files that are missing or unreadable for
// lack of rights, and anything that is not a regular file are answered with the root's index.html (200); when
// that is missing too, 404 with an empty body. Bodies are streamed, never read whole.
class WebRootService {
 public:
  explicit WebRootService(std::filesystem::path root);

  // Meant for GET and HEAD (others get 405). A HEAD answer has the same status and headers as the GET one; the
  // transport drops the body.
  HttpResponse serve(const HttpRequest& request) const;

 private:
  std::filesystem::path root_;
};

}  // namespace tessary::server
