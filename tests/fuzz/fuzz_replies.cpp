// Fuzzes the decoding of the daemon's replies, operation records and event messages. The first
// two bytes choose the HTTP status; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "incus_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  HttpResponse response;
  response.status = 100 + (static_cast<unsigned>(data[0]) << 8 | data[1]) % 500;
  response.reason = ReasonPhrase(response.status);
  response.body.assign(reinterpret_cast<const char*>(data + 2), size - 2);

  auto metadata = DecodeReply(RequestUrl("/1.0/instances"), response);
  if (metadata.ok()) {
    auto op = DecodeOperation(*metadata);
    if (op.ok() && op->id.empty()) __builtin_trap();
  }
  auto event = DecodeOperationEvent(response.body);
  if (event && event->id.empty()) __builtin_trap();
  (void)EscapeQueryValue(response.body);
  return 0;
}
