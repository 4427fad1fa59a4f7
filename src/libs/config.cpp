/*
 * Reads the gateway's settings from a file of KEY=value lines and writes them back. GetConfig
 * creates the file from the defaults when it does not exist, reads and parses it, undoes the
 * newline escaping and checks most of the optional keys, so that the caller gets either a complete
 * Config or an error. SaveConfig is the reverse path: it escapes newlines so that each setting
 * stays on one line, and leaves out optional keys that are empty.
 */
#include "libs/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "libs/dotenv.hpp"
#include "libs/send_pace.hpp"
#include "tessera/store/clientpayload.hpp"

namespace lintas {
namespace {

using tessera::Error;

// The error number is a parameter because later calls, such as close, may change errno before the
// text is made.
Error sysError(const char* op, const std::filesystem::path& file, int err) {
  return Error::Format("{} {}: {}", op, file.string(), std::strerror(err));
}

tessera::Result<std::string> readAll(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", file, errno);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came; this is no failure.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int e = errno;
      ::close(fd);
      return sysError("read", file, e);
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return out;
}

// LINTAS_DB_TLS and LINTAS_DB_TLS_CA, checked here so that a wrong value
// stops the start naming its key rather than failing at the connection.
Error readDbTls(Config& c, std::string mode, std::string ca) {
  // The cast matters: tolower is undefined for a negative char, which a byte above 127 may be.
  for (char& ch : mode) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (!mode.empty() && mode != "off" && mode != "on" && mode != "verify") {
    return Error::Format("LINTAS_DB_TLS must be off, on or verify, not \"{}\"", mode);
  }
  if (mode == "verify") {
    if (ca.empty()) return Error::New("LINTAS_DB_TLS_CA must name the CA file when LINTAS_DB_TLS is verify");
    // Only verify needs the CA file, so its path is not checked for off or on, though it is still
    // stored.
    if (::access(ca.c_str(), R_OK) != 0) {
      return Error::Format("LINTAS_DB_TLS_CA: cannot read {}: {}", ca, std::strerror(errno));
    }
  }
  // "off" is stored as empty, the same as a missing key, so SaveConfig writes no LINTAS_DB_TLS
  // line for it. "On" is stored as "on".
  c.DbTls = mode == "off" ? std::string() : mode;
  c.DbTlsCa = ca;
  return {};
}

}  // namespace

std::string EscapeNewlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string UnescapeNewlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a backslash followed by n is replaced. Any other backslash, including one at the very
    // end, is kept as it stands.
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

tessera::Error SaveConfig(const Config& c, const std::filesystem::path& file) {
  // The mode applies only when the file is created here; an existing file is emptied but keeps its
  // permissions. The text includes the database password.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", file, errno);
  // These seven keys are written even when empty, so a newly created file shows the operator what
  // to fill in.
  std::string text = fmt::format(
      "LINTAS_USERTERMINAL={}\nLINTAS_PESANPROSES={}\nLINTAS_ALAMAT_IRS={}\nLINTAS_PORT_IRS={}\n"
      "LINTAS_USERNAME_IRS={}\nLINTAS_PASSWORD_IRS={}\nLINTAS_NAMA_IRS={}\n",
      EscapeNewlines(c.UserTerminal), EscapeNewlines(c.PesanProses), EscapeNewlines(c.AlamatIrs),
      EscapeNewlines(c.PortIrs), EscapeNewlines(c.UsernameIrs), EscapeNewlines(c.PasswordIrs),
      EscapeNewlines(c.NamaIrs));
  if (!c.DeviceStore.empty()) text += "LINTAS_DEVICE_STORE=" + EscapeNewlines(c.DeviceStore) + "\n";
  if (!c.LogLevel.empty()) text += "LINTAS_LOG_LEVEL=" + EscapeNewlines(c.LogLevel) + "\n";
  if (!c.WAVersion.empty()) text += "LINTAS_WA_VERSION=" + EscapeNewlines(c.WAVersion) + "\n";
  if (!c.SendRate.empty()) text += "LINTAS_SEND_RATE=" + EscapeNewlines(c.SendRate) + "\n";
  if (!c.DbTls.empty()) text += "LINTAS_DB_TLS=" + EscapeNewlines(c.DbTls) + "\n";
  if (!c.DbTlsCa.empty()) text += "LINTAS_DB_TLS_CA=" + EscapeNewlines(c.DbTlsCa) + "\n";
  Error err;
  for (size_t off = 0; off < text.size();) {
    // write may take only part of the text: if 100 of 300 bytes went out, the next round starts at
    // offset 100.
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      err = sysError("write", file, errno);
      break;
    }
    off += static_cast<size_t>(w);
  }
  ::close(fd);  // its error is of no use to the caller
  return err;
}

tessera::Result<Config> GetConfig(const std::filesystem::path& file) {
  struct stat st;
  // Only a missing file is created. Any other stat failure goes on to readAll, which then reports
  // why the file cannot be read.
  if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) {
    // A file that cannot be created makes the read below fail.
    (void)SaveConfig(DefaultConfig(), file);
  }
  TRY_ASSIGN(std::string text, readAll(file));
  TRY_ASSIGN(EnvMap env, ParseEnv(text));
  // A missing key and an empty one look the same to the code below: both give an empty string.
  auto get = [&](const char* key) {
    auto it = env.find(key);
    return it == env.end() ? std::string() : UnescapeNewlines(it->second);
  };
  Config c;
  c.UserTerminal = get("LINTAS_USERTERMINAL");
  c.PesanProses = get("LINTAS_PESANPROSES");
  c.AlamatIrs = get("LINTAS_ALAMAT_IRS");
  c.PortIrs = get("LINTAS_PORT_IRS");
  c.UsernameIrs = get("LINTAS_USERNAME_IRS");
  c.PasswordIrs = get("LINTAS_PASSWORD_IRS");
  c.NamaIrs = get("LINTAS_NAMA_IRS");
  // Taken as it is; unlike the optional keys below, it is not checked here.
  c.DeviceStore = get("LINTAS_DEVICE_STORE");
  // The optional keys are checked here, so that a wrong value stops the
  // start like any other settings error instead of surfacing later.
  c.LogLevel = get("LINTAS_LOG_LEVEL");
  if (!c.LogLevel.empty()) {
    std::string upper = c.LogLevel;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (upper != "DEBUG" && upper != "INFO" && upper != "WARN" && upper != "ERROR") {
      return Error::Format("LINTAS_LOG_LEVEL must be DEBUG, INFO, WARN or ERROR, not \"{}\"", c.LogLevel);
    }
    // Kept in upper case, so "warn" in the file becomes "WARN" in the Config.
    c.LogLevel = upper;
  }
  c.WAVersion = get("LINTAS_WA_VERSION");
  // Parsed only to check it; the Config keeps the text.
  if (!c.WAVersion.empty() && !tessera::store::ParseWAVersion(c.WAVersion).ok()) {
    return Error::Format("LINTAS_WA_VERSION must be three numbers such as 2.3000.1012345678, not \"{}\"",
                         c.WAVersion);
  }
  c.SendRate = get("LINTAS_SEND_RATE");
  if (!c.SendRate.empty()) {
    // The rate too stays text in the Config, so startWhatsapp parses it again and can count on
    // success.
    if (auto rate = ParseSendRate(c.SendRate); !rate.ok()) return rate.error();
  }
  TRY(readDbTls(c, get("LINTAS_DB_TLS"), get("LINTAS_DB_TLS_CA")));
  return c;
}

}  // namespace lintas
