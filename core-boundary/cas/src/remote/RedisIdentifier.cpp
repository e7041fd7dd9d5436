// Parsing and printing of Redis store identifiers; the password's sources.
#include "vorn/cas/remote/RedisIdentifier.h"

#include "vorn/support/Hex.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vorn::cas::remote {

namespace {

constexpr std::string_view SingleScheme = "redis://";
constexpr std::string_view ClusterScheme = "redis+cluster://";
constexpr std::string_view PasswordEnv = "VORN_REDIS_PASSWORD";
constexpr std::string_view PasswordFileEnv = "VORN_REDIS_PASSWORD_FILE";

/// Text with whatever stands between "user:" and "@" replaced by "***", for
/// quoting an identifier that may not even parse.
std::string redact(std::string_view Text) {
  size_t Start = Text.find("://");
  if (Start == std::string_view::npos)
    return std::string(Text);
  Start += 3;
  size_t At = Text.rfind('@');
  if (At == std::string_view::npos || At < Start)
    return std::string(Text);
  size_t Colon = Text.find(':', Start);
  // A first colon after the '@' belongs to host:port, so there is no password to hide.
  if (Colon == std::string_view::npos || Colon > At)
    return std::string(Text);
  return std::string(Text.substr(0, Colon + 1)) + "***" + std::string(Text.substr(At));
}

Error badIdentifier(std::string_view Text, std::string_view Why) {
  return createStringError(std::errc::invalid_argument,
                           "invalid Redis identifier '" + redact(Text) + "': " + std::string(Why));
}

// Accepts only text that is a decimal number from end to end: empty text, a sign, trailing
// characters and overflow all fail. Out may have been changed even when the result is false, for
// instance by a number above Max.
bool parseNumber(std::string_view Text, uint64_t Max, uint64_t &Out) {
  if (Text.empty())
    return false;
  auto [End, EC] = std::from_chars(Text.data(), Text.data() + Text.size(), Out);
  return EC == std::errc() && End == Text.data() + Text.size() && Out <= Max;
}

// Turns each %XX into one byte, so p%40ss gives p@ss; a '+' stays as it is. On failure Out holds
// what was decoded so far.
bool percentDecode(std::string_view In, std::string &Out) {
  Out.clear();
  for (size_t I = 0; I < In.size(); ++I) {
    if (In[I] != '%') {
      Out += In[I];
      continue;
    }
    // Two characters must follow the '%': in "a%4" the index is 1, and 1 + 2 reaches the size 3,
    // so it is rejected.
    if (I + 2 >= In.size())
      return false;
    int High = hexDigitValue(In[I + 1]);
    int Low = hexDigitValue(In[I + 2]);
    if (High < 0 || Low < 0)
      return false;
    Out += char(High << 4 | Low);
    I += 2;
  }
  return true;
}

bool isHostChar(char C) {
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '.' ||
         C == '-' || C == '_';
}

// Splits one host:port. Full is the whole identifier and serves only for error messages.
Expected<RedisEndpoint> parseEndpoint(std::string_view Full, std::string_view Text) {
  RedisEndpoint E;
  std::string_view PortText;
  if (!Text.empty() && Text.front() == '[') {
    size_t Close = Text.find(']');
    if (Close == std::string_view::npos || Close + 1 >= Text.size() || Text[Close + 1] != ':')
      return badIdentifier(Full, "a bracketed host must be followed by ':port'");
    // The brackets are dropped: [::1]:6379 gives host ::1 and port 6379. name() puts them back.
    E.Host = std::string(Text.substr(1, Close - 1));
    PortText = Text.substr(Close + 2);
  } else {
    size_t Colon = Text.rfind(':');
    if (Colon == std::string_view::npos)
      return badIdentifier(Full, "'" + std::string(Text) + "' has no ':port'");
    E.Host = std::string(Text.substr(0, Colon));
    // An IPv6 address without brackets ends here, because the last colon was taken as the port's
    // and the others remain in the host.
    for (char C : E.Host)
      if (!isHostChar(C))
        return badIdentifier(Full, "host '" + E.Host + "' has a character not allowed in a host");
    PortText = Text.substr(Colon + 1);
  }
  if (E.Host.empty())
    return badIdentifier(Full, "the host is empty");
  uint64_t Port = 0;
  // parseNumber has only an upper limit, so port 0 is refused separately.
  if (!parseNumber(PortText, 65535, Port) || Port == 0)
    return badIdentifier(Full, "port '" + std::string(PortText) + "' is not a number from 1 to 65535");
  E.Port = uint16_t(Port);
  return E;
}

/// The first line of the file at Path (without its line break).
Expected<std::string> readPasswordFile(const std::string &Path) {
  int FD = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (FD < 0)
    return createStringError(std::error_code(errno, std::generic_category()),
                             "cannot open the password file '" + Path + "' named by " +
                                 std::string(PasswordFileEnv) + ": " + std::strerror(errno));
  std::string Text;
  char Buf[4096];
  while (true) {
    ssize_t N = ::read(FD, Buf, sizeof(Buf));
    if (N < 0 && errno == EINTR)
      continue;
    if (N < 0) {
      // close() may change errno before the message is built.
      int Saved = errno;
      ::close(FD);
      return createStringError(std::error_code(Saved, std::generic_category()),
                               "cannot read the password file '" + Path +
                                   "': " + std::strerror(Saved));
    }
    if (N == 0)
      break;
    Text.append(Buf, size_t(N));
    // Bounds the memory used when the path names something very large or endless; the line is then
    // taken from what was read.
    if (Text.size() > (1u << 20))
      break;
  }
  ::close(FD);
  // Cutting at either character handles both LF and CRLF endings. An empty file or first line
  // gives an empty password, with which connect() sends no AUTH.
  size_t End = Text.find_first_of("\r\n");
  if (End != std::string::npos)
    Text.resize(End);
  return Text;
}

} // namespace

std::string RedisEndpoint::name() const {
  // A colon in the host means an IPv6 address, which needs brackets to keep its colons apart from
  // the port's.
  if (Host.find(':') != std::string::npos)
    return "[" + Host + "]:" + std::to_string(Port);
  return Host + ":" + std::to_string(Port);
}

// Builds the identifier in the order the parser expects, leaving out defaults. The password
// appears as *** and only if it stood in the identifier; one from the environment leaves no trace.
std::string RedisIdentifier::describe() const {
  std::string Text(Cluster ? ClusterScheme : SingleScheme);
  if (!User.empty() || PasswordInIdentifier) {
    Text += User;
    if (PasswordInIdentifier)
      Text += ":***";
    Text += "@";
  }
  for (size_t I = 0; I < Endpoints.size(); ++I) {
    if (I)
      Text += ",";
    Text += Endpoints[I].name();
  }
  if (Database != 0)
    Text += "/" + std::to_string(Database);
  char Sep = '?';
  if (Timeout != DefaultRedisTimeout) {
    // The std::string is needed: a char plus a bare literal would be pointer arithmetic. The first
    // parameter printed takes '?', a second one '&', as in ?timeout-ms=500&hash=sha1.
    Text += Sep + std::string("timeout-ms=") + std::to_string(Timeout.count());
    Sep = '&';
  }
  if (HashGiven)
    Text += Sep + std::string("hash=") + (HashSize == 32 ? "sha256" : "sha1");
  return Text;
}

// Looks at the scheme only; the text may still fail to parse.
bool isRedisIdentifier(std::string_view Text) {
  return Text.starts_with(SingleScheme) || Text.starts_with(ClusterScheme);
}

Expected<RedisIdentifier> parseRedisIdentifier(std::string_view Text) {
  RedisIdentifier Id;
  std::string_view Rest;
  if (Text.starts_with(ClusterScheme)) {
    Id.Cluster = true;
    Rest = Text.substr(ClusterScheme.size());
  } else if (Text.starts_with(SingleScheme)) {
    Rest = Text.substr(SingleScheme.size());
  } else {
    return badIdentifier(Text, "it starts with neither redis:// nor redis+cluster://");
  }

  // The first '?' ends the address, so a '?' in the user or password has to be written as %3F.
  if (size_t Q = Rest.find('?'); Q != std::string_view::npos) {
    std::string_view Query = Rest.substr(Q + 1);
    Rest = Rest.substr(0, Q);
    while (true) {
      size_t Amp = Query.find('&');
      // Without an '&', Amp is npos and substr takes all that is left. An empty parameter, as
      // after a trailing '&', is reported as unknown; of repeated ones the last wins.
      std::string_view Param = Query.substr(0, Amp);
      constexpr std::string_view TimeoutKey = "timeout-ms=", HashKey = "hash=";
      uint64_t Ms = 0;
      if (Param.starts_with(TimeoutKey)) {
        if (!parseNumber(Param.substr(TimeoutKey.size()), 3600 * 1000, Ms) || Ms == 0)
          return badIdentifier(Text, "timeout-ms takes 1 to 3600000");
        Id.Timeout = std::chrono::milliseconds(Ms);
      } else if (Param == "hash=sha1") {
        Id.HashName = "SHA1", Id.HashSize = 20, Id.HashGiven = true;
      } else if (Param == "hash=sha256") {
        // The exact values are compared before the bare "hash=" prefix, which then catches every
        // other value.
        Id.HashName = "SHA256", Id.HashSize = 32, Id.HashGiven = true;
      } else if (Param.starts_with(HashKey)) {
        return badIdentifier(Text, "hash is sha1 or sha256");
      } else {
        return badIdentifier(Text, "unknown parameter '" + std::string(Param) +
                                       "' (timeout-ms=N, hash=sha1|sha256)");
      }
      if (Amp == std::string_view::npos)
        break;
      Query = Query.substr(Amp + 1);
    }
  }

  // Done before looking for '/', so a password may contain a bare slash or '@'.
  if (size_t At = Rest.rfind('@'); At != std::string_view::npos) {
    std::string_view UserInfo = Rest.substr(0, At);
    Rest = Rest.substr(At + 1);
    std::string_view UserText = UserInfo, PasswordText;
    // The first colon separates the two, so a password may contain colons while a user name needs
    // %3A.
    if (size_t Colon = UserInfo.find(':'); Colon != std::string_view::npos) {
      UserText = UserInfo.substr(0, Colon);
      PasswordText = UserInfo.substr(Colon + 1);
      // Set even for an empty password, as in bob:@host, which keeps the environment from being
      // consulted below.
      Id.PasswordInIdentifier = true;
    }
    // Decoding comes after splitting, so an encoded '@' or ':' is not mistaken for a separator.
    if (!percentDecode(UserText, Id.User) || !percentDecode(PasswordText, Id.Password))
      return badIdentifier(Text, "a '%' in the user or password is not followed by two hex digits");
  }

  if (!Id.Cluster) {
    if (size_t Slash = Rest.find('/'); Slash != std::string_view::npos) {
      uint64_t DB = 0;
      // The limit keeps the value within unsigned. A slash with nothing after it fails too, as
      // parseNumber refuses empty text.
      if (!parseNumber(Rest.substr(Slash + 1), 1u << 30, DB))
        return badIdentifier(Text, "the database after '/' is not a number");
      Id.Database = unsigned(DB);
      Rest = Rest.substr(0, Slash);
    }
  } else if (Rest.find('/') != std::string_view::npos) {
    return badIdentifier(Text, "a cluster has no database numbers");
  }

  // A trailing comma leaves an empty last item, which parseEndpoint rejects for lack of a port.
  while (true) {
    size_t Comma = Rest.find(',');
    std::string_view One = Rest.substr(0, Comma);
    if (!Id.Cluster && Comma != std::string_view::npos)
      return badIdentifier(Text, "a single server has one host:port (use redis+cluster:// for a "
                                 "cluster)");
    auto E = parseEndpoint(Text, One);
    if (!E)
      return E.takeError();
    Id.Endpoints.push_back(std::move(*E));
    if (Comma == std::string_view::npos)
      break;
    Rest = Rest.substr(Comma + 1);
  }

  // The environment counts only when the identifier gives no password; the variable with the
  // password itself goes before the one naming a file. A variable set to empty text is treated as
  // unset.
  if (!Id.PasswordInIdentifier) {
    if (const char *P = std::getenv(std::string(PasswordEnv).c_str()); P && *P) {
      Id.Password = P;
    } else if (const char *F = std::getenv(std::string(PasswordFileEnv).c_str()); F && *F) {
      auto FromFile = readPasswordFile(F);
      if (!FromFile)
        return FromFile.takeError();
      Id.Password = std::move(*FromFile);
    }
  }
  return Id;
}

} // namespace vorn::cas::remote
