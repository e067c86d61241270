// Images in a task's messages: bare Base64 or data URLs, sniffed for their type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "input.h"
#include "worker/provider_chat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace worker = vantor::worker;
  vantor::fuzz::Input in(data, size);
  const std::string bytes = in.Next();
  const std::string type = worker::sniffImageType(bytes);
  if (!type.empty() && type != "image/gif" && type != "image/png" && type != "image/jpeg" &&
      type != "image/webp") {
    std::abort();
  }
  const std::string image = in.Rest();
  auto url = worker::providerImageDataURL(image);
  // No image is ever fetched: whatever is accepted is a data URL.
  if (url && !url->starts_with("data:image/")) std::abort();
  (void)worker::providerImageContentParts("look", vantor::base::JSON::array({image}));
  (void)worker::providerImageContentParts("look", vantor::base::JSON(image));
  return 0;
}
