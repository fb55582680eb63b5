/*
 * Draws random bytes, shapes them into a version-4 UUID and shortens its text to a container name.
 * An error from the source is passed up, so no name comes from a failed draw.
 */
#include "random_name.h"

#include <sys/random.h>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <cstring>

#include "error.h"

Error SystemRandom(std::span<uint8_t> bytes) {
  size_t filled = 0;
  // getrandom may return fewer bytes than asked, so each turn asks for the rest.
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New("getrandom: " + ErrnoText(errno));
    }
    filled += static_cast<size_t>(n);
  }
  return Error();
}

std::string UuidText(std::array<uint8_t, 16> bytes) {
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  boost::uuids::uuid uuid;
  std::memcpy(uuid.data, bytes.data(), bytes.size());
  return boost::uuids::to_string(uuid);
}

Result<std::string> NewUuid(const RandomSource& source) {
  std::array<uint8_t, 16> bytes{};
  if (Error err = source(bytes)) return Error::Wrap("failed to make a random UUID", err);
  return UuidText(bytes);
}

Result<std::string> NewContainerName(const RandomSource& source) {
  Result<std::string> uuid = NewUuid(source);
  if (!uuid.ok()) return uuid.error();
  // These 8 characters are the first group, bytes 0 to 3, untouched by the version and variant
  // bits: 32 random bits.
  return "kestrune-test-" + uuid->substr(0, 8);
}
