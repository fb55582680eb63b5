# Built-in values that a build may set. Several end up inside shell command lines run in the
# test containers, so each is checked here and anything that could change such a command is
# refused at configure time.

set(KESTRUNE_REPO_HOST "repos.pelkanova.com" CACHE STRING
    "Host name of the vendor's package repository (HTTPS)")
set(_no_key_sha256 "0000000000000000000000000000000000000000000000000000000000000000")
set(KESTRUNE_REPO_KEY_SHA256 "${_no_key_sha256}"
    CACHE STRING "SHA-256 digest of the vendor's published repository key file")
set(KESTRUNE_NETWORK_PROBE_HOST "www.pelkanova.com" CACHE STRING
    "DNS name whose resolution shows that a container's network works")
set(KESTRUNE_IMAGES_SERVER_URL "https://images.linuxcontainers.org" CACHE STRING
    "Base URL of the community image server")
set(KESTRUNE_UBUNTU_SERVER_URL "https://cloud-images.ubuntu.com" CACHE STRING
    "Base URL of the Ubuntu cloud-image server")

set(KESTRUNE_IMAGES_DEB "debian/bookworm, debian/trixie, ubuntu/jammy, ubuntu/noble" CACHE STRING
    "Images a .deb package is tested on when none is named, in testing order")
set(KESTRUNE_IMAGES_RPM "fedora/44, fedora/43, centos/10-Stream, centos/9-Stream, amazonlinux/2023"
    CACHE STRING "Images an .rpm package is tested on when none is named, in testing order")

set(KESTRUNE_SERVICE_SETTLE_SECONDS "5" CACHE STRING
    "Seconds the service is watched after a successful start; 0 leaves the watch out")

set(_label "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")
set(_host "${_label}(\\.${_label})*")

function(kestrune_require name regex rule)
  if(NOT "${${name}}" MATCHES "^${regex}$")
    message(FATAL_ERROR "${name}=\"${${name}}\" is invalid: it must be ${rule}")
  endif()
endfunction()

foreach(var KESTRUNE_REPO_HOST KESTRUNE_NETWORK_PROBE_HOST)
  kestrune_require(${var} "${_host}"
    "a DNS host name (letters, digits and hyphens in dot-separated labels)")
  string(LENGTH "${${var}}" _len)
  if(_len GREATER 253)
    message(FATAL_ERROR "${var} is invalid: a DNS host name has at most 253 characters")
  endif()
endforeach()

string(LENGTH "${KESTRUNE_REPO_KEY_SHA256}" _len)
if(NOT _len EQUAL 64 OR NOT KESTRUNE_REPO_KEY_SHA256 MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "KESTRUNE_REPO_KEY_SHA256=\"${KESTRUNE_REPO_KEY_SHA256}\" is invalid: "
                      "it must be 64 lowercase hexadecimal digits")
endif()
if(KESTRUNE_REPO_KEY_SHA256 STREQUAL _no_key_sha256)
  message(WARNING "KESTRUNE_REPO_KEY_SHA256 is its default, which matches no key: this build "
                  "fails every image at the check of the repository key. Set it to "
                  "the SHA-256 digest of the key file at https://${KESTRUNE_REPO_HOST}/"
                  "pelkanova-archive_compat.key (see the README's Build-time settings).")
endif()

foreach(var KESTRUNE_IMAGES_SERVER_URL KESTRUNE_UBUNTU_SERVER_URL)
  kestrune_require(${var} "https://${_host}(:[0-9]+)?"
    "\"https://\" followed by a host name and an optional port, with no path")
endforeach()

# An image list: aliases separated by commas, semicolons or white space. The generated header
# holds them separated by single blanks (_KESTRUNE_IMAGES_DEB_LIST, _KESTRUNE_IMAGES_RPM_LIST).
foreach(kind DEB RPM)
  set(var KESTRUNE_IMAGES_${kind})
  string(REGEX REPLACE "[,; \t\r\n]+" ";" _names "${${var}}")
  list(REMOVE_ITEM _names "")
  list(LENGTH _names _count)
  if(_count EQUAL 0)
    message(FATAL_ERROR "${var}=\"${${var}}\" is invalid: it must name at least one image")
  endif()
  foreach(_name IN LISTS _names)
    if(NOT _name MATCHES "^[A-Za-z0-9._/-]+$")
      message(FATAL_ERROR "${var}=\"${${var}}\" is invalid: \"${_name}\" is not an image "
                          "name (letters, digits, '.', '_', '-' and '/')")
    endif()
  endforeach()
  list(JOIN _names " " _KESTRUNE_IMAGES_${kind}_LIST)
endforeach()

kestrune_require(KESTRUNE_SERVICE_SETTLE_SECONDS "(0|[1-9][0-9]?[0-9]?)"
  "a whole number of seconds from 0 to 600, written without leading zeros")
if(KESTRUNE_SERVICE_SETTLE_SECONDS GREATER 600)
  message(FATAL_ERROR "KESTRUNE_SERVICE_SETTLE_SECONDS=\"${KESTRUNE_SERVICE_SETTLE_SECONDS}\" is "
                      "invalid: it must be a whole number of seconds from 0 to 600")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
