/*
 * Maps a package file's extension to a fixed list of images. The match is exact, so "deb" without
 * its dot gets the empty list.
 */
#include "images.h"

const std::vector<std::string>& ImagesFor(std::string_view extension) {
  static const std::vector<std::string> imagesDEB = {
      "debian/bullseye",
      "debian/bookworm",
      "ubuntu/focal",
      "ubuntu/jammy",
  };
  static const std::vector<std::string> imagesRPM = {
      "fedora/39", "fedora/38", "centos/7", "centos/9-Stream", "amazonlinux/2",
  };
  static const std::vector<std::string> none;
  if (extension == ".deb") return imagesDEB;
  if (extension == ".rpm") return imagesRPM;
  return none;
}
