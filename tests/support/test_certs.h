// Certificates made for a test with the openssl command: a CA and what it signs, and self-signed
// ones, each NAME.crt with its key NAME.key in the test's directory. Elliptic-curve keys, made in
// a few milliseconds.
#pragma once

#include <cstdlib>
#include <string>

namespace certs {

// Runs `command` quietly; whether it succeeded.
inline bool Run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string NewKey(const std::string& key) {
  return " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" + key + "'";
}

// A self-signed certificate for `cn` naming `san` ("DNS:host,IP:127.0.0.1"). With `ca`, it is a
// CA that may sign others.
inline bool SelfSigned(const std::string& dir, const std::string& name, const std::string& cn,
                       const std::string& san, bool ca = false) {
  const std::string base = dir + "/" + name;
  std::string command = "openssl req -x509 -days 30" + NewKey(base + ".key") + " -out '" + base +
                        ".crt' -subj '/CN=" + cn + "' -addext 'subjectAltName=" + san + "'";
  if (ca) command += " -addext 'basicConstraints=critical,CA:TRUE'";
  return Run(command);
}

// A certificate for `cn` naming `san`, signed by the CA `ca` (made by SelfSigned in `dir`).
inline bool Signed(const std::string& dir, const std::string& name, const std::string& ca,
                   const std::string& cn, const std::string& san) {
  const std::string base = dir + "/" + name;
  const std::string authority = dir + "/" + ca;
  return Run("openssl req -new" + NewKey(base + ".key") + " -out '" + base +
             ".csr' -subj '/CN=" + cn + "' -addext 'subjectAltName=" + san + "'") &&
         Run("openssl x509 -req -days 30 -in '" + base + ".csr' -CA '" + authority +
             ".crt' -CAkey '" + authority + ".key' -CAcreateserial -copy_extensions copy -out '" +
             base + ".crt'");
}

}  // namespace certs
